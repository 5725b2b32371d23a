// Fetching one package over HTTPS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "package/package.h"

namespace corvane {

struct DownloadOptions {
  std::string publicBase;           // HTTPS base ending in "/"
  std::string trustedAuthorities;   // PEM file; empty trusts the system's authorities
  std::chrono::seconds idleTimeout{600};
  std::chrono::seconds deadline{660};
  // Called on the calling thread, while download() waits, with the bytes received so far and
  // package.bytes: the counts never decrease, and several that arrive while a call is under way
  // come as the latest one. Before an outcome in time is judged the last count has been passed
  // on: the calls for a body received whole end at its length. While nothing new arrives, the
  // latest count (before the first bytes, what options.partial held, or 0) comes again about once a second, so that the caller
  // can tell how long the transfer has been silent.
  // Once the deadline has passed with the transfer under way no further call begins, and none
  // comes after download() has returned. What it throws fails the download: the transfer is
  // stopped, and its outcome is not looked at.
  std::function<void(int64_t received, int64_t total)> progress;
  // Called on the calling thread with the response's status and final location once the
  // transfer has ended in time with a response, before the response is judged; never after
  // download() has returned. What it throws is ignored.
  std::function<void(long status, const std::string& finalLocation)> replied;
  // When set, the body goes to this file of the caller's instead of a hidden temp file: created
  // when missing, and when it holds bytes, they are taken as the start of the body and only the
  // rest is asked for. It is never removed: whatever the outcome but an accepted body, which is
  // moved to the destination, it keeps what it holds, for a later call to continue. When a
  // server answers such a request with the whole body, the counts passed to `progress` start
  // again from 0 once.
  std::string partial;
  // Stopping it ends the download within about a second, with "下载已停止，已下载的部分会保留，
  // 下次修复时继续下载；应用和数据均未改动。" (the transfer is stopped and its outcome not looked at).
  std::stop_token stop;
  // For tests of a transfer that ends just past the deadline, a race no real server can be
  // timed to: called on the transfer's thread once the transfer has ended, before its outcome
  // is handed to the caller, with the token the caller stops when it gives up waiting. Holding
  // it up until then makes any outcome a late one; download() waits for it to return. What it
  // throws is ignored.
  std::function<void(std::stop_token callerGaveUp)> transferEnded;

  // The program's own settings: publicBase and trustedAuthorities of the build.
  static DownloadOptions defaults();
};

// GETs options.publicBase + package.name and leaves the complete body at `destination`. With
// options.partial holding the start of the body, asks only for the rest (Range) and appends it
// when the server answers 206 with exactly that range up to package.bytes; a 200 starts again
// from nothing.
// Throws RepairError "官网更新下载失败，请稍后重试。" for any status but 200 (or that 206), or a final location
// that differs from the download location, "下载超时，旧版及数据未改动。" when the deadline passes
// (the transfer is then stopped, and its outcome, should it come after all, is not looked at),
// "下载未完成。" when no body was kept, "更新包校验失败，旧版及数据未改动。" when an otherwise
// acceptable response announces or sends more than package.bytes (the transfer stops at once);
// the transfer's or the move's SystemError otherwise, a transfer's naming the location as
// displayLocation shows it. The tests run in that order: transfer, status, location, size.
// The body goes to options.partial or to a hidden temp file in the destination's directory,
// moved into place only when accepted; the temp file is removed otherwise. Nothing is left at
// `destination` unless the call returns, and an existing file there is never replaced.
// The transfer runs on one thread of its own (a BackgroundTask), which has ended when the call
// returns or throws; it only publishes what it has received and hands over its outcome, and
// every callback but transferEnded runs on the calling thread. Blocks the calling thread for at most
// options.deadline, plus the second in which a transfer under way notices that it is to stop
// (and the time a last progress call takes); any thread may call it.
void download(const Package& package, const std::string& destination,
              const DownloadOptions& options = DownloadOptions::defaults());

}  // namespace corvane
