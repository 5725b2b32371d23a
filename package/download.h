// Fetching one package over HTTPS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "package/package.h"

namespace corvane {

struct DownloadOptions {
  std::string publicBase;           // HTTPS base ending in "/"
  std::string trustedAuthorities;   // PEM file; empty trusts the system's authorities
  std::chrono::seconds idleTimeout{600};
  std::chrono::seconds deadline{660};
  // Called on the transfer's thread with the bytes received so far and package.bytes; never
  // after download() has returned. What it throws fails the download.
  std::function<void(int64_t received, int64_t total)> progress;
  // Called on the transfer's thread with the response's status and final location once the
  // transfer has ended with a response, before it is judged; never after download() has
  // returned. What it throws is ignored.
  std::function<void(long status, const std::string& finalLocation)> replied;
  // For tests of a transfer that ends just past the deadline, a race no real server can be
  // timed to: called on the transfer's thread once the transfer has ended, before its outcome
  // is looked at. Holding it up makes any outcome a late one.
  std::function<void()> transferEnded;

  // The program's own settings: publicBase and trustedAuthorities of the build.
  static DownloadOptions defaults();
};

// GETs options.publicBase + package.name and leaves the complete body at `destination`.
// Throws RepairError "官网更新下载失败，请稍后重试。" for any status but 200 or a final location
// that differs from the download location, "下载超时，旧版及数据未改动。" when the deadline passes
// (the transfer is then cancelled and not waited for), "下载未完成。" when no body was kept,
// "更新包校验失败，旧版及数据未改动。" when an otherwise acceptable response announces or sends
// more than package.bytes (the transfer stops at once); the transfer's or the move's
// SystemError otherwise, a transfer's naming the location as displayLocation shows it. The tests run in that order: transfer, status, location, size. The body goes to a hidden
// temp file in the destination's directory, moved into place only when accepted and removed
// otherwise: nothing is left at `destination` unless the call returns, and an existing file
// there is never replaced. Blocks the calling thread for at most options.deadline (plus the
// time a last progress call takes); any thread may call it.
void download(const Package& package, const std::string& destination,
              const DownloadOptions& options = DownloadOptions::defaults());

}  // namespace corvane
