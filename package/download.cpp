#include "package/download.h"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <semaphore>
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

// What the waiting caller and the transfer's thread share. Both hold it, so it lives until the
// later of the two lets go: past the deadline the caller returns and the transfer still has it.
struct Handoff {
  std::binary_semaphore done{0};  // released once the outcome is stored
  // Decides, once and for both sides, whether the outcome or the deadline counts: the transfer
  // stores its outcome (and moves the file) only while the caller has not given up, and the
  // caller gives up only while no outcome is stored.
  std::mutex mutex;
  bool finished = false;
  std::atomic<bool> abandoned{false};
  std::exception_ptr failure;  // the result cell: empty means the file is at the destination
  std::unique_ptr<platform::BodyFile> body;
};

// The transfer names the location as it was sent, percent-escaped; the operator reads it as
// text. Failures that name anything else pass unchanged.
std::exception_ptr forTheOperator(const SystemError& error, const std::string& location) {
  if (error.libraryName() != "libcurl" || error.path() != location) return std::make_exception_ptr(error);
  return std::make_exception_ptr(SystemError::library(error.operation(), displayLocation(location),
                                                      error.libraryName(), error.code(),
                                                      platform::transferErrorText(error.code())));
}

// Runs on the transfer's own thread. Every path ends with the outcome stored and `done`
// released, unless the caller has already given up.
void transfer(std::shared_ptr<Handoff> handoff, Package package, std::string destination,
              DownloadOptions options) {
  const std::string location = downloadLocation(package, options.publicBase);
  platform::HttpsRequest request;
  request.location = location;
  request.userAgent = userAgent;
  request.trustedAuthorities = options.trustedAuthorities;
  request.idleTimeout = options.idleTimeout;
  // A body larger than the catalogued archive can never verify; stopping it at once keeps a
  // server that sends without end from filling the disk.
  request.sizeLimit = package.bytes;
  request.cancelled = &handoff->abandoned;
  if (options.progress) {
    request.received = [&handoff = *handoff, &options, total = package.bytes](int64_t received) {
      // The caller's callback may refer to what it owns; once it has returned, nothing is said.
      std::lock_guard lock(handoff.mutex);
      if (!handoff.abandoned) options.progress(received, total);
    };
  }

  std::exception_ptr transportFailure;
  platform::HttpsReply reply;
  try {
    reply = platform::httpsGet(request, *handoff->body);
  } catch (const SystemError& error) {
    transportFailure = forTheOperator(error, location);
  } catch (...) {
    transportFailure = std::current_exception();
  }
  if (options.transferEnded) options.transferEnded();

  std::lock_guard lock(handoff->mutex);
  if (handoff->abandoned) return;  // the caller has removed the body file and reported the time-out
  if (!transportFailure && options.replied) {
    try {
      options.replied(reply.status, reply.finalLocation);
    } catch (...) {
    }
  }
  platform::BodyFile& body = *handoff->body;
  // The order of the tests decides what is reported when several fail at once.
  try {
    if (transportFailure) std::rethrow_exception(transportFailure);
    body.close();
    require(reply.status == 200, downloadFailedMessage);
    require(reply.finalLocation == location, downloadFailedMessage);
    // Only a body that would have been accepted meets the size test early: a refused status or
    // location is reported as such, whatever the body's length.
    require(!reply.overSizeLimit, packageRejectedMessage);
    require(platform::exists(body.path()), incompleteMessage);
    platform::moveNoReplace(body.path(), destination);
    body.keep();
  } catch (...) {
    handoff->failure = std::current_exception();
    body.discard();
  }
  handoff->finished = true;
  handoff->done.release();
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
  auto handoff = std::make_shared<Handoff>();
  handoff->body = std::make_unique<platform::BodyFile>(parentDirectory(destination));
  std::thread(transfer, handoff, package, destination, options).detach();
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;

  if (!handoff->done.try_acquire_until(deadline)) {
    std::lock_guard lock(handoff->mutex);
    if (!handoff->finished) {
      // The transfer notices within a second and ends; its late outcome is never looked at.
      handoff->abandoned = true;
      handoff->body->discard();
      throw RepairError(timedOutMessage);
    }
    // The outcome was stored between the end of the wait and the lock: it stands.
  }
  if (handoff->failure) std::rethrow_exception(handoff->failure);
}

}  // namespace corvane
