#include "package/download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "common/path_text.h"
#include "common/repair_error.h"
#include "common/settings.h"
#include "common/system_error.h"
#include "platform/file_system.h"
#include "platform/https_transfer.h"

namespace corvane {

namespace {

const char* const downloadFailedMessage = "官网更新下载失败，请稍后重试。";
const char* const incompleteMessage = "下载未完成。";
const char* const timedOutMessage = "下载超时，旧版及数据未改动。";
const char* const userAgent = "Corvane-Update-Recovery/1.0";

// The transfer names the location as it was sent, percent-escaped; the operator reads it as
// text. Failures that name anything else pass unchanged.
std::exception_ptr forTheOperator(const SystemError& error, const std::string& location) {
  if (error.libraryName() != "libcurl" || error.path() != location) return std::make_exception_ptr(error);
  return std::make_exception_ptr(SystemError::library(error.operation(), displayLocation(location),
                                                      error.libraryName(), error.code(),
                                                      platform::transferErrorText(error.code())));
}

using Clock = std::chrono::steady_clock;

// What the transfer's thread hands to the caller waiting for it, under `mutex`, each change
// told through `changed`: the body's bytes received so far as they grow, and at the end the
// reply or the failure with the time it was handed over.
struct Handover {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t received = -1;  // -1 until the first piece of the body has been written
  bool ended = false;
  Clock::time_point endedAt;
  platform::HttpsReply reply;
  std::exception_ptr failure;
};

// Runs on the transfer's own thread: the GET into `body`, the count of bytes received published
// as it grows when the caller reports progress, and its reply or failure handed over as the last
// thing the thread does. Calls none of the caller's callbacks but transferEnded.
void transfer(std::stop_token stop, const Package& package, const std::string& location,
              platform::BodyFile& body, const DownloadOptions& options, Handover& handover) {
  platform::HttpsRequest request;
  request.location = location;
  request.userAgent = userAgent;
  request.trustedAuthorities = options.trustedAuthorities;
  request.idleTimeout = options.idleTimeout;
  // A body larger than the catalogued archive can never verify; stopping it at once keeps a
  // server that sends without end from filling the disk.
  request.sizeLimit = package.bytes;
  request.stop = stop;
  if (options.progress) {
    request.received = [&handover](int64_t received) {
      {
        const std::lock_guard<std::mutex> hold(handover.mutex);
        handover.received = received;
      }
      handover.changed.notify_one();
    };
  }

  std::exception_ptr failure;
  platform::HttpsReply reply;
  try {
    reply = platform::httpsGet(request, body);
  } catch (const SystemError& error) {
    failure = forTheOperator(error, location);
  } catch (...) {
    failure = std::current_exception();
  }
  if (options.transferEnded) {
    try {
      options.transferEnded(stop);
    } catch (...) {
    }
  }
  {
    const std::lock_guard<std::mutex> hold(handover.mutex);
    handover.ended = true;
    handover.endedAt = Clock::now();
    handover.reply = std::move(reply);
    handover.failure = std::move(failure);
  }
  handover.changed.notify_one();
}

// How often a caller that reports progress hears the latest count while nothing new arrives.
constexpr Clock::duration silentCountInterval = std::chrono::seconds(1);

// Waits on the calling thread for the transfer to hand over its outcome by `deadline`, passing
// each new count of bytes it publishes meanwhile to `progress`, the latest when several came
// while it was busy, and the latest again (0 before the first) once a second while nothing new
// comes. While the transfer is under way no call begins after the deadline; before an outcome
// in time is taken, the last count has been passed on. Returns whether the outcome came in
// time; what `progress` throws passes through.
bool awaitOutcome(Handover& handover, Clock::time_point deadline, int64_t total,
                  const std::function<void(int64_t received, int64_t total)>& progress) {
  int64_t reported = -1;
  Clock::time_point lastCall = Clock::now();
  std::unique_lock<std::mutex> lock(handover.mutex);
  for (;;) {
    const Clock::time_point wake = progress ? std::min(deadline, lastCall + silentCountInterval) : deadline;
    handover.changed.wait_until(lock, wake, [&] { return handover.ended || handover.received != reported; });
    const bool inTime = handover.ended && handover.endedAt <= deadline;
    const Clock::time_point now = Clock::now();
    if (!inTime && now >= deadline) return false;
    const bool news = handover.received != reported;
    if (handover.ended && !news) return true;  // in time, its last count passed on
    if (!news && (!progress || now < lastCall + silentCountInterval)) continue;
    reported = handover.received;
    lock.unlock();
    if (progress) progress(std::max<int64_t>(reported, 0), total);
    lastCall = Clock::now();
    lock.lock();
  }
}

// Takes or refuses a transfer that ended in time. The order of the tests decides what is
// reported when several fail at once.
void judge(const platform::HttpsReply& reply, const std::string& location, platform::BodyFile& body,
           const std::string& destination) {
  body.close();
  require(reply.status == 200, downloadFailedMessage);
  require(reply.finalLocation == location, downloadFailedMessage);
  // Only a body that would have been accepted meets the size test early: a refused status or
  // location is reported as such, whatever the body's length.
  require(!reply.overSizeLimit, packageRejectedMessage);
  require(platform::exists(body.path()), incompleteMessage);
  platform::moveNoReplace(body.path(), destination);
  body.keep();
}

}  // namespace

DownloadOptions DownloadOptions::defaults() {
  DownloadOptions options;
  options.publicBase = corvane::publicBase;
  options.trustedAuthorities = corvane::trustedAuthorities;
  return options;
}

void download(const Package& package, const std::string& destination,
              const DownloadOptions& options) {
  const std::string location = downloadLocation(package, options.publicBase);
  // Removed on every way out unless it was moved into place.
  platform::BodyFile body(parentDirectory(destination));
  Handover handover;
  const auto deadline = Clock::now() + options.deadline;
  bool inTime = false;
  {
    std::jthread thread(transfer, std::cref(package), std::cref(location), std::ref(body),
                        std::cref(options), std::ref(handover));
    inTime = awaitOutcome(handover, deadline, package.bytes, options.progress);
    // Leaving the block, also when a progress call throws, asks the transfer to stop and waits
    // for its thread to end: within about a second when it is still under way, at once when it
    // has handed over its outcome. Nothing runs on it once download() has returned, and the
    // outcome of a late one is never looked at.
  }
  if (!inTime) throw RepairError(timedOutMessage);
  // The thread has ended: what it handed over is read without the lock.
  if (handover.failure) std::rethrow_exception(handover.failure);
  const platform::HttpsReply& reply = handover.reply;
  if (options.replied) {
    try {
      options.replied(reply.status, reply.finalLocation);
    } catch (...) {
    }
  }
  judge(reply, location, body, destination);
}

}  // namespace corvane
