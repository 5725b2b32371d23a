#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "common/repair_error.h"

#include "engine/locations.h"
#include "engine/phases.h"
#include "package/download.h"
#include "package/package.h"

namespace corvane {
namespace {

// How often the run's thread passes the bytes received on while the download goes on.
constexpr std::chrono::milliseconds downloadPollInterval(100);

// download() into state.archive, its progress reported on the run's own thread: the transfer
// tells its own thread's count to an atomic that this thread reads while it waits. The caller's
// own download observer, when set, still hears every call on the transfer's thread.
void downloadReporting(const RunRequest& request, RunState& state) {
  const Package& package = request.job.package;
  std::atomic<int64_t> received{0};
  DownloadOptions options = request.options.download;
  options.progress = [&received, observer = request.options.download.progress](int64_t bytes, int64_t total) {
    received.store(bytes, std::memory_order_relaxed);
    if (observer) observer(bytes, total);
  };
  // Told on the transfer's thread, read here after it has ended.
  std::mutex replyMutex;
  std::optional<std::pair<long, std::string>> reply;
  options.replied = [&, observer = request.options.download.replied](long status, const std::string& location) {
    {
      const std::lock_guard<std::mutex> hold(replyMutex);
      reply.emplace(status, location);
    }
    if (observer) observer(status, location);
  };
  const std::string location = downloadLocation(package, options.publicBase);
  state.log.say("下载：" + location + "（应为 " + std::to_string(package.bytes) + " 字节）");
  const auto started = std::chrono::steady_clock::now();
  // What the account says of the transfer, whichever way it ended.
  const auto sayHowItWent = [&](const std::string& outcome) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int64_t bytes = received.load(std::memory_order_relaxed);
    char figures[96];
    std::snprintf(figures, sizeof figures, "收到 %lld 字节，用时 %.3f 秒，%.0f 字节/秒", static_cast<long long>(bytes),
                  seconds, seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0);
    const std::lock_guard<std::mutex> hold(replyMutex);
    state.log.say("下载结束：" + (reply ? "状态 " + std::to_string(reply->first) + "，最终位置 " + reply->second + "；"
                                        : std::string("没有收到响应；")) +
                  figures + "；" + outcome);
  };

  state.progress.begin(ProgressStep::downloading, ProgressUnit::bytes, package.bytes);
  // download() blocks its caller for the whole transfer; it runs on a thread of its own so
  // that this one is free to report. The future's destructor waits for it on every way out,
  // so `received` and `options` outlive it, and get() passes its failure on unchanged.
  std::future<void> transfer =
      std::async(std::launch::async, [&] { download(package, state.archive, options); });
  while (transfer.wait_for(downloadPollInterval) != std::future_status::ready)
    state.progress.advance(received.load(std::memory_order_relaxed));
  try {
    transfer.get();
  } catch (const std::exception& error) {
    sayHowItWent("未接受：" + operatorText(error));
    throw;
  }
  sayHowItWent("已接受，存为 " + state.archive);
  state.progress.finish();
}

}  // namespace

void obtainPackage(const RunRequest& request, RunState& state) {
  const Package& package = request.job.package;
  if (request.archive) {
    // Installed where it lies: neither copied nor moved into the backup directory.
    state.archive = *request.archive;
  } else {
    state.archive = child(state.backupDirectory, package.name);
    downloadReporting(request, state);
  }
  state.progress.begin(ProgressStep::verifyingPackage, ProgressUnit::bytes, package.bytes);
  verifyPackage(package, state.archive);
  state.progress.finish();
}

}  // namespace corvane
