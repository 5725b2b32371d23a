#include "package/download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/background_task.h"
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
const char* const stoppedMessage = "下载已停止，已下载的部分会保留，下次修复时继续下载；应用和数据均未改动。";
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

// How often a caller that reports progress hears the latest count while nothing new arrives.
constexpr Clock::duration silentCountInterval = std::chrono::seconds(1);

// The count of the body's bytes that the transfer's thread publishes as it grows, each change
// told through `changed`, and at the end the moment the transfer handed over its outcome.
struct Count {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t received = -1;  // -1 until the first piece of the body has been written
  std::optional<Clock::time_point> endedAt;

  void publish(int64_t count) {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      received = count;
    }
    changed.notify_one();
  }
  void end() {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      endedAt = Clock::now();
    }
    changed.notify_one();
  }
};

enum class Wait { ended, late, stopped };

// How often a stop of the caller's is looked for while nothing else happens.
constexpr Clock::duration stopInterval = std::chrono::milliseconds(100);

// Waits on the calling thread for the transfer to end by `deadline`, passing each new count of
// bytes it publishes meanwhile to `progress`, the latest when several came while it was busy,
// and the latest again once a second while nothing new comes. While the transfer is under way
// no call begins after the deadline; before an outcome in time is taken, the last count has been
// passed on. What `progress` throws passes through.
Wait awaitOutcome(Count& count, Clock::time_point deadline, const std::stop_token& stop, int64_t total,
                  const std::function<void(int64_t received, int64_t total)>& progress) {
  int64_t reported = -1;
  Clock::time_point lastCall = Clock::now();
  std::unique_lock<std::mutex> lock(count.mutex);
  for (;;) {
    const Clock::time_point wake =
        std::min({deadline, Clock::now() + stopInterval, progress ? lastCall + silentCountInterval : deadline});
    count.changed.wait_until(lock, wake, [&] { return count.endedAt || count.received != reported; });
    if (stop.stop_requested()) return Wait::stopped;
    const bool inTime = count.endedAt && *count.endedAt <= deadline;
    const Clock::time_point now = Clock::now();
    if (!inTime && now >= deadline) return Wait::late;
    const bool news = count.received != reported;
    if (count.endedAt && (!news || !progress)) return Wait::ended;  // in time, its last count passed on
    if (!progress || (!news && now < lastCall + silentCountInterval)) continue;
    reported = count.received;
    lock.unlock();
    progress(std::max<int64_t>(reported, 0), total);
    lastCall = Clock::now();
    lock.lock();
  }
}

// Takes or refuses a transfer that ended in time. The order of the tests decides what is
// reported when several fail at once.
void judge(const platform::HttpsReply& reply, const std::string& location, platform::BodyFile& body,
           const std::string& destination) {
  // An acceptable reply with an empty body leaves an empty file, as the temp file would be.
  if ((reply.status == 200 || reply.continued) && reply.finalLocation == location && !reply.overSizeLimit)
    body.createIfMissing();
  body.close();
  require(reply.status == 200 || (reply.status == 206 && reply.continued && !reply.rangeRefused),
          downloadFailedMessage);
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
  // The temp file is removed on every way out unless it was moved into place; the caller's
  // partial body is kept.
  std::optional<platform::BodyFile> body;
  if (options.partial.empty()) {
    body.emplace(parentDirectory(destination));
  } else {
    body.emplace(options.partial, platform::BodyFile::Kept{});
  }

  platform::HttpsRequest request;
  request.location = location;
  request.userAgent = userAgent;
  request.trustedAuthorities = options.trustedAuthorities;
  request.idleTimeout = options.idleTimeout;
  // A body larger than the catalogued archive can never verify; stopping it at once keeps a
  // server that sends without end from filling the disk.
  request.sizeLimit = package.bytes;
  const int64_t held = body->size();
  request.resumeFrom = held < package.bytes ? held : 0;
  Count count;
  if (request.resumeFrom > 0) count.received = request.resumeFrom;
  if (options.progress) request.received = [&count](int64_t received) { count.publish(received); };

  const auto deadline = Clock::now() + options.deadline;
  Wait waited = Wait::late;
  platform::HttpsReply reply;
  {
    // Runs the GET and hands over its reply or failure; calls none of the caller's callbacks
    // but transferEnded.
    BackgroundTask<platform::HttpsReply> transfer([&](std::stop_token stop) {
      request.stop = stop;
      std::exception_ptr failure;
      platform::HttpsReply got;
      try {
        got = platform::httpsGet(request, *body);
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
      count.end();
      if (failure) std::rethrow_exception(failure);
      return got;
    });
    waited = awaitOutcome(count, deadline, options.stop, package.bytes, options.progress);
    if (waited == Wait::ended) reply = transfer.wait();
    // Leaving the block, also when a progress call throws, asks the transfer to stop and waits
    // for its thread to end: within about a second when it is still under way, at once when it
    // has handed over its outcome. Nothing runs on it once download() has returned, and the
    // outcome of a late or stopped one is never looked at.
  }
  if (waited == Wait::stopped) throw RepairError(stoppedMessage);
  if (waited == Wait::late) throw RepairError(timedOutMessage);
  if (options.replied) {
    try {
      options.replied(reply.status, reply.finalLocation);
    } catch (...) {
    }
  }
  judge(reply, location, *body, destination);
}

}  // namespace corvane
