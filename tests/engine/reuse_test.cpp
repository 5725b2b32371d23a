// A run after a failed one takes the package that the failed run downloaded and verified, copied
// and verified again, instead of downloading it a second time; a copy that does not verify is
// dropped and the package downloaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "package/package.h"
#include "primitives/host.h"
#include "tests/engine/customer_machine.h"
#include "tests/server/package_server.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

class EarlierDownload : public LoopbackAuthoritySuite {
 protected:
  // The sample packages over HTTPS; every request is a line of `requests`.
  std::unique_ptr<PackageServer> serve(const std::string& mode = "normal") {
    PackageServerOptions options;
    options.mode = mode;
    options.root = buildPath("sample/packages");
    options.certificate = loopback->certificate;
    options.key = loopback->key;
    options.requestLog = requests;
    return std::make_unique<PackageServer>(options);
  }
  std::vector<std::string> serverArguments(const PackageServer& server) const {
    return {"--public-base", server.publicBase(), "--ca-file", authority->certificateFile()};
  }
  std::size_t requestCount() const {
    return fs::exists(requests) ? splitLines(readFile(requests)).size() : 0;
  }
  static std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
      lines.push_back(text.substr(begin, end - begin));
    return lines;
  }

  const Package& package = armMachine() ? Package::arm() : Package::intel();
  TempDir logs;
  std::string requests = logs / "requests.jsonl";
  CustomerMachine machine;

  // A first run that downloads the package and then fails at the exchange: its backup
  // directory keeps the verified archive.
  std::string failedRunWithItsDownload(const PackageServer& server) {
    const DriverRun run = machine.repair(joined(serverArguments(server), {"--fail-exchange"}));
    EXPECT_EQ(run.outcome, "无法原子替换应用，旧版及备份保留。") << run.output;
    const auto backups = machine.backupDirectories();
    EXPECT_EQ(backups.size(), 1u);
    return backups.empty() ? "" : backups.front() + "/" + package.name;
  }
  std::string newBackup(const std::string& earlierArchive) const {
    for (const std::string& backup : machine.backupDirectories())
      if (backup != fs::path(earlierArchive).parent_path().string()) return backup;
    return "";
  }
};

TEST_F(EarlierDownload, SecondRunMakesNoRequestAndSucceeds) {
  const auto server = serve();
  const std::string earlier = failedRunWithItsDownload(*server);
  ASSERT_TRUE(fs::is_regular_file(earlier));
  EXPECT_EQ(requestCount(), 1u);
  struct stat before {};
  ASSERT_EQ(::stat(earlier.c_str(), &before), 0);
  fs::remove(requests);

  const DriverRun run = machine.repair(joined(serverArguments(*server), {"--progress"}));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(requestCount(), 0u) << readFile(requests);
  EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
  const std::string earlierRun = fs::path(earlier).parent_path().filename().string();
  EXPECT_NE(run.output.find("正在复用 " + earlierRun + " 已下载的更新包："), std::string::npos) << run.output;

  // A copy of its own, not a link to the earlier file, which is as it was.
  const std::string copy = run.outcome + "/" + package.name;
  EXPECT_EQ(readFile(copy), readFile(buildPath("sample/packages/" + package.name)));
  struct stat own {}, after {};
  ASSERT_EQ(::lstat(copy.c_str(), &own), 0);
  ASSERT_EQ(::stat(earlier.c_str(), &after), 0);
  EXPECT_TRUE(S_ISREG(own.st_mode));
  EXPECT_NE(own.st_ino, after.st_ino);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(readFile(earlier), readFile(buildPath("sample/packages/" + package.name)));
  const std::string log = readFile(run.outcome + "/repair.log");
  EXPECT_NE(log.find("复用：更新包取自 " + earlierRun + "，已校验"), std::string::npos) << log;
  EXPECT_EQ(log.find("下载："), std::string::npos) << log;
}

TEST_F(EarlierDownload, CorruptedEarlierArchiveIsNotUsedThePackageIsDownloaded) {
  const auto server = serve();
  const std::string earlier = failedRunWithItsDownload(*server);
  ASSERT_TRUE(fs::is_regular_file(earlier));
  std::string bytes = readFile(earlier);
  bytes[bytes.size() / 2] ^= 0x01;  // one byte changed, the size kept
  writeFile(earlier, bytes);
  fs::remove(requests);

  const DriverRun run = machine.repair(serverArguments(*server));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(requestCount(), 1u);
  EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
  EXPECT_EQ(readFile(earlier), bytes) << "the earlier file is never changed";
  const std::string backup = newBackup(earlier);
  EXPECT_EQ(readFile(backup + "/" + package.name), readFile(buildPath("sample/packages/" + package.name)));
  for (const auto& entry : fs::directory_iterator(backup)) {
    EXPECT_NE(entry.path().filename().string().rfind("." + package.name + ".copy", 0), 0u)
        << "nothing is copied from a candidate that fails where it lies: " << entry.path();
  }
  const std::string log = readFile(backup + "/repair.log");
  EXPECT_NE(log.find("复用未成功：更新包校验失败，旧版及数据未改动。"), std::string::npos) << log;
  EXPECT_NE(log.find("下载结束：状态 200"), std::string::npos) << log;
}

// A download that failed leaves nothing to take again; its log says how it went.
TEST_F(EarlierDownload, AFailedDownloadIsInTheLogAndLeavesNothingToReuse) {
  {
    const auto missing = serve("404");
    const DriverRun run = machine.repair(serverArguments(*missing));
    EXPECT_EQ(run.outcome, "官网更新下载失败，请稍后重试。") << run.output;
    ASSERT_EQ(machine.backupDirectories().size(), 1u);
    const std::string log = readFile(machine.backupDirectories().front() + "/repair.log");
    EXPECT_NE(log.find("下载结束：状态 404，最终位置 " + missing->publicBase() + package.name + "；收到 "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("结果：未完成。官网更新下载失败，请稍后重试。\n"), std::string::npos) << log;
    EXPECT_NE(log.find("留在原处：旧版应用在 " + machine.application + "，未改动\n"), std::string::npos) << log;
  }
  fs::remove(requests);
  const auto server = serve();
  const DriverRun run = machine.repair(serverArguments(*server));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(requestCount(), 1u);
}

}  // namespace
}  // namespace corvane::test
