// Repairs whose package comes from a real HTTPS server on 127.0.0.1: the archive lands in the
// backup directory under the package's name, and a download that fails surfaces through the
// run with its sentence, the machine unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "engine/progress.h"
#include "engine/repair.h"
#include "package/package.h"
#include "primitives/host.h"
#include "tests/engine/customer_machine.h"
#include "tests/server/package_server.h"

namespace fs = std::filesystem;

namespace corvane::test {
namespace {

class DownloadedPackage : public LoopbackAuthoritySuite {
 protected:
  // The sample packages, served in `mode` with `certificate`.
  static std::unique_ptr<PackageServer> serve(const std::string& mode,
                                              const TestAuthority::ServerCertificate& certificate) {
    PackageServerOptions options;
    options.root = buildPath("sample/packages");
    options.certificate = certificate.certificate;
    options.key = certificate.key;
    options.mode = mode;
    return std::make_unique<PackageServer>(options);
  }

  static std::vector<std::string> serverArguments(const PackageServer& server) {
    return {"--public-base", server.publicBase(), "--ca-file", authority->certificateFile()};
  }
};

// Without --package the driver takes this machine's package, as the operator's program does.
TEST_F(DownloadedPackage, SamplePackageIsDownloadedIntoTheBackupAndInstalled) {
  CustomerMachine machine;
  const auto server = serve("normal", *loopback);
  const DriverRun run = machine.repair(serverArguments(*server));
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.statuses, successStatuses());
  EXPECT_EQ(bundleVersion(machine.application), "21.8.3");

  const Package& package = armMachine() ? Package::arm() : Package::intel();
  EXPECT_EQ(entryNames(run.outcome),
            sorted({"application.app", "data", "data-sha256.json", package.name, "repair.log", "result.json"}));
  EXPECT_EQ(readFile(run.outcome + "/" + package.name), readFile(buildPath("sample/packages/" + package.name)));
}

// In the run's own process: the download's progress, the engine's reports of it and the
// observers' calls all come on perform's thread, the reports counting up to the package's size.
TEST_F(DownloadedPackage, ADownloadReportsOnPerformsThread) {
  CustomerMachine machine;
  const auto server = serve("normal", *loopback);
  const Package& package = armMachine() ? Package::arm() : Package::intel();
  std::vector<std::thread::id> threads;
  std::vector<Progress> downloading;
  const Repair job{
      .application = machine.application,
      .data = machine.data,
      .backupRoot = machine.backupRoot,
      .package = package,
      .status = [](const std::string&) {},
      .progress = [&](const Progress& progress) {
        threads.push_back(std::this_thread::get_id());
        if (progress.step == ProgressStep::downloading) downloading.push_back(progress);
      },
  };
  EngineOptions options(Tools::installed());
  options.download.publicBase = server->publicBase();
  options.download.trustedAuthorities = authority->certificateFile();
  int64_t observed = 0;
  options.download.progress = [&](int64_t received, int64_t) {
    threads.push_back(std::this_thread::get_id());
    observed = received;
  };
  options.download.replied = [&](long, const std::string&) { threads.push_back(std::this_thread::get_id()); };

  const std::string backup = job.perform(std::nullopt, false, false, options);

  EXPECT_EQ(readFile(backup + "/" + package.name), readFile(buildPath("sample/packages/" + package.name)));
  EXPECT_EQ(observed, package.bytes);
  ASSERT_GE(downloading.size(), 2u);
  EXPECT_EQ(downloading.front().done, 0);
  EXPECT_EQ(downloading.back().done, package.bytes);
  EXPECT_EQ(downloading.back().total, package.bytes);
  ASSERT_FALSE(threads.empty());
  EXPECT_EQ(std::count_if(threads.begin(), threads.end(), [](std::thread::id t) { return t != std::this_thread::get_id(); }), 0)
      << "calls on another thread";
}

struct ServerCase {
  const char* label;
  std::string mode;
  std::string expected;           // "{location}" stands for the download location
  bool otherHost = false;         // the server presents a certificate for another host name
  std::vector<std::string> more;  // further driver options
  std::vector<std::string> left;  // what the backup directory holds beyond the backup
};

void PrintTo(const ServerCase& c, std::ostream* out) { *out << c.label; }

class ServerMisbehaves : public DownloadedPackage, public testing::WithParamInterface<ServerCase> {};

TEST_P(ServerMisbehaves, RunFailsWithTheDownloadsSentenceAndChangesNothing) {
  const ServerCase& c = GetParam();
  CustomerMachine machine;
  const auto otherHost = authority->issue("packages.example.org");
  const auto server = serve(c.mode, c.otherHost ? otherHost : *loopback);
  const std::string before = machine.snapshot();

  const DriverRun run = machine.repair(joined(joined({"--package", "intel"}, serverArguments(*server)), c.more));
  std::string expected = c.expected;
  if (const auto at = expected.find("{location}"); at != std::string::npos)
    expected.replace(at, 10, displayLocation(server->publicBase() + Package::intel().name));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.outcome, expected) << run.output;
  EXPECT_EQ(run.statuses.size(), 2u);
  EXPECT_EQ(machine.snapshot(), before);
  EXPECT_TRUE(machine.stagingDirectories().empty());
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  EXPECT_EQ(entryNames(machine.backupDirectories().front()),
            sorted(joined({"application.app", "data", "data-sha256.json", "repair.log"}, c.left)));
}

const std::string rejected = "更新包校验失败，旧版及数据未改动。";
// What a run whose download ended early keeps of it, for the next run to continue.
const std::string partial = "." + Package::intel().name + ".partial";

INSTANTIATE_TEST_SUITE_P(
    Table, ServerMisbehaves,
    testing::Values(ServerCase{"not_found", "404", "官网更新下载失败，请稍后重试。", false, {}, {}},
                    ServerCase{"redirect_to_http", "redirect-http",
                               "无法下载“{location}”：网址使用了不允许的协议（只允许 HTTPS）。", false, {}, {}},
                    ServerCase{"certificate_for_another_host", "normal", "无法下载“{location}”：服务器的证书验证失败。", true, {}, {}},
                    ServerCase{"endless_body", "endless", rejected, false, {}, {}},
                    ServerCase{"trickle_past_the_deadline", "trickle", "下载超时，旧版及数据未改动。", false, {"--deadline", "2"}, {partial}},
                    // An empty body is a complete download; the size test then rejects it where it lies.
                    ServerCase{"empty_body", "empty", rejected, false, {}, {Package::intel().name}}),
    [](const testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.label); });

// A download cut short keeps what it received in its run's backup directory; the next run
// continues from it with a Range request, and only a 206 that continues it exactly is appended.
struct ResumeCase {
  const char* label;
  std::string secondMode;                        // the second run's server
  std::function<void(const std::string&)> tamper;  // applied to the first run's partial body
  std::string secondOutcome;                     // "" for success
  int64_t rangeFrom;                             // the Range the second run asks for; -1 none
  int64_t firstSent;                             // the byte the second run's body starts at
};

void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.label; }

class ResumedDownload : public DownloadedPackage, public testing::WithParamInterface<ResumeCase> {
 protected:
  std::unique_ptr<PackageServer> serveLogged(const std::string& mode, int64_t dropAfter = -1) {
    PackageServerOptions options;
    options.root = buildPath("sample/packages");
    options.certificate = loopback->certificate;
    options.key = loopback->key;
    options.mode = mode;
    options.dropAfter = dropAfter;
    options.requestLog = requests;
    options.sentLog = sent;
    return std::make_unique<PackageServer>(options);
  }
  static std::vector<nlohmann::json> lines(const std::string& file) {
    std::vector<nlohmann::json> found;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) found.push_back(nlohmann::json::parse(line));
    return found;
  }
  static std::string rangeOf(const nlohmann::json& request) {
    for (const auto& header : request["headers"])
      if (header[0] == "Range") return header[1];
    return "";
  }
  DriverRun run(const PackageServer& server) {
    fs::remove(requests);
    fs::remove(sent);
    return machine.repair(joined(joined({"--package", "intel"}, serverArguments(server)), {"--progress"}));
  }

  const Package& package = Package::intel();
  const std::string served = readFile(buildPath("sample/packages/" + Package::intel().name));
  const int64_t cut = Package::intel().bytes / 2;
  TempDir logs;
  std::string requests = logs / "requests.jsonl";
  std::string sent = logs / "sent.jsonl";
  CustomerMachine machine;
};

TEST_P(ResumedDownload, TheNextRunAsksForTheRest) {
  const ResumeCase& c = GetParam();
  const std::string before = machine.snapshot();
  {
    const auto server = serveLogged("range", cut);
    const DriverRun first = run(*server);
    ASSERT_EQ(first.exitCode, 1) << first.output;
  }
  EXPECT_EQ(machine.snapshot(), before);
  ASSERT_EQ(machine.backupDirectories().size(), 1u);
  const std::string firstRun = machine.backupDirectories().front();
  const std::string partial = firstRun + "/." + package.name + ".partial";
  ASSERT_EQ(readFile(partial), served.substr(0, cut)) << "what the cut run received";
  EXPECT_FALSE(fs::exists(firstRun + "/" + package.name));
  if (c.tamper) c.tamper(partial);
  const std::string earlierBytes = readFile(partial);

  const auto server = serveLogged(c.secondMode);
  const DriverRun second = run(*server);
  EXPECT_EQ(readFile(partial), earlierBytes) << "an earlier run's file is only read";
  const auto asked = lines(requests);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(rangeOf(asked[0]), c.rangeFrom < 0 ? "" : "bytes=" + std::to_string(c.rangeFrom) + "-");
  // The server logs a body once it has sent it, which may be just after the client has it all.
  for (int wait = 0; wait < 50 && lines(sent).empty(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto bodies = lines(sent);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["first"], c.firstSent);
  EXPECT_EQ(bodies[0]["sent"], package.bytes - c.firstSent);
  if (c.secondOutcome.empty()) {
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(bundleVersion(machine.application), "21.8.3");
    EXPECT_EQ(readFile(second.outcome + "/" + package.name), served);
    if (c.rangeFrom > 0) {
      EXPECT_NE(second.output.find("正在接着上次已下载的 "), std::string::npos) << second.output;
      EXPECT_NE(readFile(second.outcome + "/repair.log").find("续传：从第 " + std::to_string(c.rangeFrom) + " 字节起"),
                std::string::npos);
    }
    return;
  }
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.outcome, c.secondOutcome) << second.output;
  EXPECT_EQ(machine.snapshot(), before);
  if (c.secondMode != "range") return;

  // The resumed body failed its proof: the third run starts from nothing and succeeds.
  const DriverRun third = run(*server);
  ASSERT_EQ(third.exitCode, 0) << third.output;
  const auto thirdAsked = lines(requests);
  ASSERT_EQ(thirdAsked.size(), 1u);
  EXPECT_EQ(rangeOf(thirdAsked[0]), "");
  EXPECT_EQ(readFile(third.outcome + "/" + package.name), served);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResumedDownload,
    testing::Values(
        ResumeCase{"rest_after_a_cut", "range", {}, "", Package::intel().bytes / 2, Package::intel().bytes / 2},
        ResumeCase{"server_ignores_range", "normal", {}, "", Package::intel().bytes / 2, 0},
        ResumeCase{"partial_206_from_elsewhere", "206", {}, "官网更新下载失败，请稍后重试。", Package::intel().bytes / 2, 0},
        ResumeCase{"partial_longer_than_the_package", "range",
                   [](const std::string& partial) { writeFile(partial, std::string(Package::intel().bytes + 1, 'x')); },
                   "", -1, 0},
        ResumeCase{"resumed_body_fails_its_proof", "range",
                   [](const std::string& partial) {
                     std::string bytes = readFile(partial);
                     bytes[0] ^= 0x01;
                     writeFile(partial, bytes);
                   },
                   "更新包校验失败，旧版及数据未改动。", Package::intel().bytes / 2, Package::intel().bytes / 2}),
    [](const testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvane::test
