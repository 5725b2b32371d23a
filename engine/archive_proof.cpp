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

ProvedArchive proveArchive(const Package& package, const std::string& archive, std::stop_token stop) {
  ProvedArchive proved;
  proved.file = openVerifiedPackage(package, archive, std::move(stop), &proved.pieces, &proved.stamp);
  return proved;
}

void keepTar(const Package& package, ProvedArchive& proved, const std::string& directory, int64_t room,
             std::stop_token stop) {
  std::unique_ptr<platform::ScratchFile> tar;
  try {
    tar = std::make_unique<platform::ScratchFile>(directory);
  } catch (const SystemError& error) {
    proved.account = "更新包将由 tar 直接读取：" + operatorText(error);
    return;
  }
  int64_t written = 0;
  const std::exception_ptr unfinished = decompressVerifiedPackage(
      package, *proved.file, proved.pieces,
      [&](const uint8_t* data, std::size_t size) {
        written += static_cast<int64_t>(size);
        if (written > room) throw SystemError("写入", directory, ENOSPC);
        tar->write(data, size);
      },
      std::move(stop));
  if (unfinished) {
    proved.account = "更新包将由 tar 直接读取，校验时未能解压：" + whyUnfinished(unfinished);
    return;
  }
  proved.account = "更新包已在校验时解压（" + std::to_string(written) + " 字节），列出和解压都读取这份内容。";
  proved.tar = std::move(tar);
}

ProvedArchive proveKeepingTar(const Package& package, const std::string& archive, const std::string& directory,
                              int64_t room, std::stop_token stop) {
  ProvedArchive proved = proveArchive(package, archive, stop);
  keepTar(package, proved, directory, room, stop);
  return proved;
}

EarlyArchiveRead::EarlyArchiveRead(Package package, std::string archive, std::string directory)
    : task_([this, package = std::move(package), archive = std::move(archive),
             directory = std::move(directory)](std::stop_token stop) {
        ProvedArchive proved = proveArchive(package, archive, stop);
        int64_t room = 0;
        {
          std::unique_lock lock(mutex_);
          if (!granted_.wait(lock, stop, [&] { return room_.has_value(); })) throw PackageCheckStopped{};
          room = *room_;
        }
        keepTar(package, proved, directory, room, stop);
        return proved;
      }) {}

void EarlyArchiveRead::grantRoom(int64_t room) {
  const std::lock_guard lock(mutex_);
  room_ = room;
  granted_.notify_all();
}

bool unchangedSinceProof(const ProvedArchive& proved, const std::string& archive, std::chrono::nanoseconds settled) {
  const platform::FileStamp& then = proved.stamp.stamp;
  const auto began = std::chrono::duration_cast<std::chrono::nanoseconds>(proved.stamp.before.time_since_epoch());
  if (then.changed + settled.count() >= began.count()) return false;
  try {
    return proved.file->stamp() == then && platform::statusOf(archive).identity == then.identity;
  } catch (const SystemError&) {
    // Gone or unreadable at its path: proving it again says so in its own words.
    return false;
  }
}

std::string runTarOnProvedBytes(const Package& package, ProvedArchive& proved, const std::string& tar,
                                const std::vector<std::string>& arguments, int workingDirectory) {
  if (proved.tar) {
    proved.tar->rewind();
    return run(tar, arguments, proved.tar->descriptor(), workingDirectory);
  }
  platform::ChildInput input("tar 的输入");
  // Destroyed before the input: every way out below closes the reading end first, which
  // releases a feed blocked on it.
  BackgroundTask<std::string> feeding([&](std::stop_token stop) {
    try {
      proved.file->rewind();
      FileDigester digester;
      std::string sha = digester.digest(*proved.file, [&](const char* data, std::size_t size) {
        if (stop.stop_requested()) throw PackageCheckStopped{};
        input.write(data, size);
      });
      input.closeWritingEnd();
      return sha;
    } catch (...) {
      input.closeWritingEnd();
      throw;
    }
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
  std::string sha;
  std::exception_ptr unread;
  try {
    sha = feeding.wait();
  } catch (...) {
    unread = std::current_exception();
  }
  if (!unread) require(sha == package.sha, packageRejectedMessage);
  if (failed) std::rethrow_exception(failed);
  if (unread) std::rethrow_exception(unread);
  return output;
}

}  // namespace corvane
