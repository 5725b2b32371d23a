#include <atomic>
#include <future>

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

  state.progress.begin(ProgressStep::downloading, ProgressUnit::bytes, package.bytes);
  // download() blocks its caller for the whole transfer; it runs on a thread of its own so
  // that this one is free to report. The future's destructor waits for it on every way out,
  // so `received` and `options` outlive it, and get() passes its failure on unchanged.
  std::future<void> transfer =
      std::async(std::launch::async, [&] { download(package, state.archive, options); });
  while (transfer.wait_for(downloadPollInterval) != std::future_status::ready)
    state.progress.advance(received.load(std::memory_order_relaxed));
  transfer.get();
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
