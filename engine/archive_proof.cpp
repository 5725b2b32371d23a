/*
 * Proves an update archive, keeps its decompressed tar stream when it can, and runs tar on what
 * was proved. proveKeepingTar fills a ProvedArchive; runTarOnProvedBytes then feeds tar the kept
 * stream, or reads the archive's descriptor again and hashes it on the way. EarlyArchiveRead does
 * the proving on its own thread, and take hands over the result or rethrows the failure.
 */
#include "engine/archive_proof.h"

#include <cerrno>
#include <utility>

#include "common/repair_error.h"
#include "common/system_error.h"
#include "platform/gzip_stream.h"
#include "platform/process.h"
#include "primitives/digest.h"
#include "primitives/run.h"

namespace corvane {
namespace {

// What stopped the decompression, as the log says it: a damaged stream in words of its own
// (the decoder's reason is English), anything else as the operator would read it.
std::string whyUnfinished(std::exception_ptr unfinished) {
  try {
    std::rethrow_exception(unfinished);
  } catch (const gunzip::DamagedStream&) {
    return "更新包的压缩数据不完整或已损坏。";
  } catch (...) {
    return operatorText(std::current_exception());
  }
}

}  // namespace

ProvedArchive proveKeepingTar(const Package& package, const std::string& archive, const std::string& directory,
                              int64_t room, bool withPieces, std::stop_token stop) {
  ProvedArchive proved;
  // Outside the try block, so a failed proof reaches the caller, while a SystemError in creating
  // the scratch file costs only the kept stream.
  proved.file = openVerifiedPackage(package, archive, stop);
  std::unique_ptr<platform::ScratchFile> tar;
  try {
    tar = std::make_unique<platform::ScratchFile>(directory);
  } catch (const SystemError& error) {
    proved.account = "更新包将由 tar 直接读取：" + operatorText(error);
    return proved;
  }
  int64_t written = 0;
  if (withPieces) proved.pieces.emplace();
  const std::exception_ptr unfinished = decompressVerifiedPackage(
      package, *proved.file,
      [&](const uint8_t* data, std::size_t size) {
        written += static_cast<int64_t>(size);
        // Tested before the write, so the scratch file stays within room: with room 100 and 60
        // bytes written, a 50-byte chunk makes 110 and is refused.
        if (written > room) throw SystemError("写入", directory, ENOSPC);
        tar->write(data, size);
      },
      std::move(stop), proved.pieces ? &*proved.pieces : nullptr);
  if (unfinished) {
    proved.account = "更新包将由 tar 直接读取，校验时未能解压：" + whyUnfinished(unfinished);
    return proved;
  }
  proved.account = "更新包已在校验时解压（" + std::to_string(written) + " 字节），列出和解压都读取这份内容。";
  // Handed over only once the stream is whole; after an early return tar is null, which sends
  // runTarOnProvedBytes to the archive itself.
  proved.tar = std::move(tar);
  return proved;
}

std::string runTarOnProvedBytes(const Package& package, ProvedArchive& proved, const std::string& tar,
                                const std::vector<std::string>& arguments, int workingDirectory) {
  if (proved.tar) {
    proved.tar->rewind();
    return run(tar, arguments, proved.tar->descriptor(), workingDirectory);
  }
  platform::ChildInput input("tar 的输入");
  std::string sha;
  std::exception_ptr unread;
  std::thread feeding([&] {
    try {
      proved.file->rewind();
      FileDigester digester;
      sha = digester.digest(*proved.file, [&](const char* data, std::size_t size) { input.write(data, size); });
    } catch (...) {
      unread = std::current_exception();
    }
    // Closed after a failed read too: tar would otherwise keep waiting for input.
    input.closeWritingEnd();
  });
  std::string output;
  std::exception_ptr failed;
  try {
    output = run(tar, arguments, input.readingEnd(), workingDirectory);
  } catch (...) {
    failed = std::current_exception();
  }
  // tar has ended: a feed still writing to it is released.
  input.closeReadingEnd();
  feeding.join();
  // A digest mismatch outranks tar's own failure. If the feed broke off there is no digest to
  // compare, and its error is thrown only when tar succeeded.
  if (!unread) require(sha == package.sha, packageRejectedMessage);
  if (failed) std::rethrow_exception(failed);
  if (unread) std::rethrow_exception(unread);
  return output;
}

EarlyArchiveRead::EarlyArchiveRead(Package package, std::string archive, std::string directory, int64_t room)
    : thread_([this, package = std::move(package), archive = std::move(archive), directory = std::move(directory),
               room](std::stop_token stop) {
        try {
          proved_ = proveKeepingTar(package, archive, directory, room, /*withPieces=*/true, std::move(stop));
        } catch (...) {
          failure_ = std::current_exception();
        }
      }) {}

ProvedArchive EarlyArchiveRead::take() {
  // The thread sets proved_ and failure_ without a lock, so they are read only after the join.
  thread_.join();
  if (failure_) std::rethrow_exception(failure_);
  return std::move(*proved_);
}

}  // namespace corvane
