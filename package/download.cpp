#include "package/download.h"

#include <exception>
#include <future>
#include <thread>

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

// Runs on the transfer's own thread: the GET into `body`, its reply or failure handed over
// through `ended` as the last thing the thread does.
void transfer(std::stop_token stop, const Package& package, const std::string& location,
              platform::BodyFile& body, const DownloadOptions& options,
              std::promise<platform::HttpsReply>& ended) {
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
    request.received = [&options, stop, total = package.bytes](int64_t received) {
      // A transfer the caller has given up on has nothing more to say.
      if (!stop.stop_requested()) options.progress(received, total);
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
  if (failure) {
    ended.set_exception(failure);
  } else {
    ended.set_value(reply);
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
  std::promise<platform::HttpsReply> ended;
  std::future<platform::HttpsReply> outcome = ended.get_future();
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  bool inTime = false;
  {
    std::jthread thread(transfer, std::cref(package), std::cref(location), std::ref(body),
                        std::cref(options), std::ref(ended));
    inTime = outcome.wait_until(deadline) == std::future_status::ready;
    // Leaving the block asks the transfer to stop and waits for its thread to end: within about
    // a second when it is still under way, at once when it has handed over its outcome. Nothing
    // runs on it once download() has returned, and the outcome of a late one is never looked at.
  }
  if (!inTime) throw RepairError(timedOutMessage);
  const platform::HttpsReply reply = outcome.get();
  if (options.replied) {
    try {
      options.replied(reply.status, reply.finalLocation);
    } catch (...) {
    }
  }
  judge(reply, location, body, destination);
}

}  // namespace corvane
