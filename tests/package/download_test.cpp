#include "package/download.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "common/repair_error.h"
#include "common/system_error.h"
#include "primitives/digest.h"
#include "tests/server/package_server.h"
#include "tests/support/temp_tree.h"
#include "tests/support/thrown.h"

namespace corvane {
namespace {

using test::failureOf;
using test::PackageServer;
using test::PackageServerOptions;
using test::TempDir;
using test::TestAuthority;

const std::string downloadFailed = "RepairError: 官网更新下载失败，请稍后重试。";
const std::string rejected = std::string("RepairError: ") + packageRejectedMessage;
const std::string timedOut = "RepairError: 下载超时，旧版及数据未改动。";

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Removes the transfer's hidden body file from `directory`, as if it had been lost under it.
void removeBodyFiles(const std::string& directory) {
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    if (entry.path().filename().string().starts_with(".corvane-download-")) std::filesystem::remove(entry);
}

// Connections of this machine to the loopback port `port` that are still established, from the
// kernel's own table (addresses and ports in hexadecimal, state 01 for established).
int establishedConnectionsTo(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == port) ++count;
  }
  return count;
}

std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
  auto at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

class Download : public test::LoopbackAuthoritySuite {
 protected:
  void SetUp() override {
    std::mt19937 random(4);
    std::string content(256 * 1024, '\0');
    for (char& c : content) c = static_cast<char>(random());
    const std::string served = root / "corvane-serato-21.8.3-intel.app.tar.gz";
    test::writeFile(served, content);
    package = Package{"corvane-serato-21.8.3-intel.app.tar.gz", digest(served),
                      static_cast<int64_t>(content.size())};
  }

  std::unique_ptr<PackageServer> serve(const std::string& mode,
                                       const TestAuthority::ServerCertificate& certificate) {
    PackageServerOptions options;
    options.root = root.path();
    options.certificate = certificate.certificate;
    options.key = certificate.key;
    options.mode = mode;
    options.requestLog = requestLog;
    return std::make_unique<PackageServer>(options);
  }
  std::unique_ptr<PackageServer> serve(const std::string& mode) { return serve(mode, *loopback); }

  DownloadOptions optionsFor(const PackageServer& server) const {
    DownloadOptions options;
    options.publicBase = server.publicBase();
    options.trustedAuthorities = authority->certificateFile();
    options.idleTimeout = std::chrono::seconds(20);
    options.deadline = std::chrono::seconds(60);
    return options;
  }

  // The download location as the failures name it for the operator.
  std::string location(const DownloadOptions& options) const {
    return displayLocation(options.publicBase + package.name);
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(requestLog);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  TempDir root;    // what the server serves
  TempDir target;  // the destination's directory, empty before each download
  TempDir logs;
  const std::string requestLog = logs / "requests.jsonl";
  const std::string destination = target / "corvane-serato-21.8.3-intel.app.tar.gz";
  Package package;
};

TEST_F(Download, TakesTheBodyOfA200AtExactlyTheDownloadLocation) {
  auto server = serve("normal");
  DownloadOptions options = optionsFor(*server);
  std::vector<std::pair<int64_t, int64_t>> progress;
  options.progress = [&](int64_t received, int64_t total) {
    progress.emplace_back(received, total);
  };
  std::vector<std::pair<long, std::string>> replies;
  options.replied = [&](long status, const std::string& finalLocation) {
    replies.emplace_back(status, finalLocation);
  };

  ASSERT_EQ(failureOf([&] { download(package, destination, options); }), "nothing thrown");
  EXPECT_EQ(replies, (std::vector<std::pair<long, std::string>>{{200, options.publicBase + package.name}}));

  EXPECT_EQ(test::readFile(destination), test::readFile(root / package.name));
  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{package.name});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(package.bytes, package.bytes));
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // One GET carrying only the agent (and the Host the protocol needs).
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["path"], test::packageDirectoryPath + package.name);
  auto expectedHeaders = nlohmann::json::array(
      {nlohmann::json::array({"Host", "127.0.0.1:" + std::to_string(server->port())}),
       nlohmann::json::array({"User-Agent", "Corvane-Update-Recovery/1.0"})});
  EXPECT_EQ(sent[0]["headers"], expectedHeaders);
}

// A body of several MiB arrives in many pieces while the transfer runs on its own thread: every
// progress call comes on the calling thread, the counts never go back, and the last is the whole
// body, also when the calls are slower than the pieces and several pieces come as one call.
TEST_F(Download, ProgressComesOnTheCallingThreadUpToTheWholeBody) {
  std::mt19937 random(8);
  std::string content(8 * 1024 * 1024, '\0');
  for (char& c : content) c = static_cast<char>(random());
  test::writeFile(root / package.name, content);
  package = Package{package.name, digest(root / package.name), static_cast<int64_t>(content.size())};
  auto server = serve("normal");

  for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(5)}) {
    SCOPED_TRACE(testing::Message() << "each call takes " << pause.count() << " ms more");
    struct Call {
      std::thread::id thread;
      int64_t received;
      int64_t total;
    };
    std::vector<Call> calls;
    DownloadOptions options = optionsFor(*server);
    options.progress = [&](int64_t received, int64_t total) {
      calls.push_back({std::this_thread::get_id(), received, total});
      std::this_thread::sleep_for(pause);
    };

    ASSERT_EQ(failureOf([&] { download(package, destination, options); }), "nothing thrown");
    EXPECT_EQ(test::readFile(destination), content);
    std::filesystem::remove(destination);

    ASSERT_GE(calls.size(), 2u);
    for (const Call& call : calls) {
      EXPECT_EQ(call.thread, std::this_thread::get_id());
      EXPECT_EQ(call.total, package.bytes);
    }
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end(),
                               [](const Call& a, const Call& b) { return a.received < b.received; }));
    EXPECT_EQ(calls.back().received, package.bytes);
  }
}

// A server that falls silent, before its headers or halfway through the body: while nothing
// comes the caller hears the latest count again (0 before the first bytes), about once a
// second, until the transfer's idle limit ends it.
TEST_F(Download, WhileNothingArrivesTheLatestCountComesAgain) {
  for (const auto& [mode, silentCount] : {std::pair<std::string, int64_t>{"stall-headers", 0},
                                          std::pair<std::string, int64_t>{"stall-body", 128 * 1024}}) {
    SCOPED_TRACE(mode);
    auto server = serve(mode);
    DownloadOptions options = optionsFor(*server);
    options.idleTimeout = std::chrono::seconds(4);
    std::vector<int64_t> counts;
    options.progress = [&](int64_t received, int64_t total) {
      EXPECT_EQ(total, package.bytes);
      counts.push_back(received);
    };

    EXPECT_EQ(failureOf([&] { download(package, destination, options); }),
              replaced("SystemError: 无法下载“{location}”：连接超时。", "{location}", location(options)));
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_GE(std::count(counts.begin(), counts.end(), silentCount), 3) << testing::PrintToString(counts);
    EXPECT_EQ(counts.back(), silentCount);
  }
}

struct BadResponse {
  const char* mode;
  std::string expected;  // "{location}" stands for the download location
  int64_t cataloguedBytesChange = 0;
  int idleSeconds = 20;
  int deadlineSeconds = 60;
};

void PrintTo(const BadResponse& row, std::ostream* out) { *out << row.mode; }

class DownloadBadResponse : public Download, public ::testing::WithParamInterface<BadResponse> {};

TEST_P(DownloadBadResponse, FailsWithItsSentenceAndLeavesNothingBehind) {
  const BadResponse& row = GetParam();
  auto server = serve(row.mode);
  DownloadOptions options = optionsFor(*server);
  options.idleTimeout = std::chrono::seconds(row.idleSeconds);
  options.deadline = std::chrono::seconds(row.deadlineSeconds);
  package.bytes += row.cataloguedBytesChange;

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { download(package, destination, options); }),
            replaced(row.expected, "{location}", location(options)));
  // Every row's server would go on far longer than this if the call waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{}) << "no body, no temp file";
}

const std::string transferTimedOut = "SystemError: 无法下载“{location}”：连接超时。";

INSTANTIATE_TEST_SUITE_P(
    Responses, DownloadBadResponse,
    ::testing::Values(
        BadResponse{"404", downloadFailed},
        BadResponse{"500", downloadFailed},
        BadResponse{"206", downloadFailed},
        BadResponse{"304", downloadFailed},
        BadResponse{"redirect-http",
                    "SystemError: 无法下载“{location}”：网址使用了不允许的协议（只允许 HTTPS）。"},
        BadResponse{"normal", rejected, -1},  // one byte more than the catalogue says
        // A body larger than the catalogue says is refused for its status or its location
        // first, as it would be without the size limit.
        BadResponse{"404", downloadFailed, 4 - 256 * 1024},
        BadResponse{"redirect", downloadFailed, 4 - 256 * 1024},
        BadResponse{"long-length", rejected},
        BadResponse{"endless", rejected},
        BadResponse{"stall-headers", transferTimedOut, 0, 2},
        BadResponse{"stall-body", transferTimedOut, 0, 2},
        BadResponse{"trickle", timedOut, 0, 20, 3}),
    [](const auto& info) {
      std::string name = info.param.mode;
      std::replace(name.begin(), name.end(), '-', '_');
      return name + (info.param.cataloguedBytesChange ? "_over_catalogued_size" : "");
    });

TEST_F(Download, RefusesABodyReachedByRedirectionEvenWith200) {
  auto server = serve("redirect");
  DownloadOptions options = optionsFor(*server);
  std::vector<std::pair<long, std::string>> replies;
  options.replied = [&](long status, const std::string& finalLocation) {
    replies.emplace_back(status, finalLocation);
  };

  EXPECT_EQ(failureOf([&] { download(package, destination, options); }), downloadFailed);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].first, 200);
  EXPECT_TRUE(replies[0].second.ends_with("/mirror/21.8.3-serato/" + package.name)) << replies[0].second;

  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{});
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u) << "the redirection must have been followed";
  EXPECT_EQ(sent[1]["path"], "/mirror/21.8.3-serato/" + package.name);
}

// The body file vanishes while the body arrives. A response that would have been taken then
// fails for the missing file; one refused for its location or its size is refused for that,
// the tests coming in that order.
TEST_F(Download, AResponseWhoseBodyFileIsGoneIsIncompleteAfterTheOtherTests) {
  const struct {
    const char* mode;
    int64_t cataloguedBytesChange;
    std::string expected;
  } rows[] = {
      {"normal", 0, "RepairError: 下载未完成。"},
      {"redirect", 0, downloadFailed},
      {"normal", -1, rejected},
  };
  const int64_t catalogued = package.bytes;
  for (const auto& row : rows) {
    auto server = serve(row.mode);
    DownloadOptions options = optionsFor(*server);
    options.progress = [&](int64_t, int64_t) { removeBodyFiles(target.path()); };
    package.bytes = catalogued + row.cataloguedBytesChange;

    EXPECT_EQ(failureOf([&] { download(package, destination, options); }), row.expected) << row.mode;
    EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{}) << row.mode;
  }
}

// A server that would go on for two minutes: at the deadline the call reports the time-out, and
// by the time it has returned the transfer has dropped the connection and calls nothing back.
TEST_F(Download, PastTheDeadlineTheTransferIsCancelled) {
  auto server = serve("trickle");
  DownloadOptions options = optionsFor(*server);
  options.deadline = std::chrono::seconds(2);
  std::atomic<bool> returned{false};
  std::atomic<int> lateReports{0};
  std::atomic<bool> connected{false};
  options.progress = [&](int64_t, int64_t) {
    if (returned) ++lateReports;
    if (establishedConnectionsTo(server->port()) > 0) connected = true;
  };
  int replies = 0;
  options.replied = [&](long, const std::string&) { ++replies; };

  EXPECT_EQ(failureOf([&] { download(package, destination, options); }), timedOut);
  returned = true;

  EXPECT_TRUE(connected) << "the transfer was under way";
  EXPECT_EQ(establishedConnectionsTo(server->port()), 0) << "the connection is still open";
  EXPECT_EQ(replies, 0) << "a transfer given up on has no reply";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(lateReports, 0);
  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{});
}

// A transfer that completes just after the deadline, made late by holding its outcome until the
// caller has given up: the complete, accepted body it reports then is neither put at the
// destination nor reported as the reply, and the transfer has ended when the call returns.
TEST_F(Download, ALateOutcomeChangesNothing) {
  auto server = serve("normal");
  DownloadOptions options = optionsFor(*server);
  options.deadline = std::chrono::seconds(1);
  // Set by the transfer's thread as its hold ends: whether the caller had given up by then.
  std::optional<bool> heldUntilTheCallerGaveUp;
  options.transferEnded = [&](std::stop_token callerGaveUp) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, callerGaveUp, std::chrono::seconds(30), [] { return false; });
    heldUntilTheCallerGaveUp = callerGaveUp.stop_requested();
  };
  int replies = 0;
  options.replied = [&](long, const std::string&) { ++replies; };

  EXPECT_EQ(failureOf([&] { download(package, destination, options); }), timedOut);

  ASSERT_TRUE(heldUntilTheCallerGaveUp.has_value()) << "the transfer had not ended when the call returned";
  EXPECT_TRUE(*heldUntilTheCallerGaveUp) << "the caller never gave up";
  EXPECT_EQ(replies, 0);
  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{});
  EXPECT_EQ(requests().size(), 1u) << "the transfer ran to its end";
}

// What a progress call throws ends the transfer and is what the call throws.
TEST_F(Download, AProgressCallThatThrowsFailsTheDownload) {
  auto server = serve("normal");
  DownloadOptions options = optionsFor(*server);
  options.progress = [](int64_t, int64_t) { throw RepairError("进度无法报告。"); };

  EXPECT_EQ(failureOf([&] { download(package, destination, options); }), "RepairError: 进度无法报告。");
  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{});
}

// A stop while the body arrives ends the call promptly and keeps what came in the caller's
// partial file, never at the destination; a second call with that file asks for the rest and
// appends exactly it.
TEST_F(Download, AStoppedDownloadKeepsItsPartialBodyForTheNextToContinue) {
  PackageServerOptions slow;
  slow.root = root.path();
  slow.certificate = loopback->certificate;
  slow.key = loopback->key;
  slow.mode = "range";
  slow.bytesPerSecond = 64 * 1024;
  slow.requestLog = requestLog;
  auto server = std::make_unique<PackageServer>(slow);
  DownloadOptions options = optionsFor(*server);
  options.partial = target / ".partial";
  std::stop_source stop;
  options.stop = stop.get_token();
  options.progress = [&](int64_t received, int64_t) {
    if (received >= 64 * 1024) stop.request_stop();
  };

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { download(package, destination, options); }),
            "RepairError: 下载已停止，已下载的部分会保留，下次修复时继续下载；应用和数据均未改动。");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "the body takes 4 s";
  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{".partial"});
  const std::string kept = test::readFile(options.partial);
  const std::string content = test::readFile(root / package.name);
  ASSERT_GE(kept.size(), 64u * 1024);
  ASSERT_LT(kept.size(), content.size());
  EXPECT_EQ(kept, content.substr(0, kept.size()));

  server.reset();
  std::filesystem::remove(requestLog);
  slow.bytesPerSecond = 0;
  server = std::make_unique<PackageServer>(slow);
  DownloadOptions again = optionsFor(*server);
  again.partial = options.partial;
  std::vector<int64_t> counts;
  again.progress = [&](int64_t received, int64_t) { counts.push_back(received); };
  ASSERT_EQ(failureOf([&] { download(package, destination, again); }), "nothing thrown");
  EXPECT_EQ(test::readFile(destination), content);
  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{package.name});
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.front(), static_cast<int64_t>(kept.size())) << "the count starts at what was held";
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& headers = sent[0]["headers"];
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      nlohmann::json::array({"Range", "bytes=" + std::to_string(kept.size()) + "-"})),
            headers.end())
      << headers;
}

TEST_F(Download, AcceptsAnEmptyBodyWhichVerificationThenRejects) {
  auto server = serve("empty");

  ASSERT_EQ(failureOf([&] { download(package, destination, optionsFor(*server)); }),
            "nothing thrown");

  EXPECT_EQ(std::filesystem::file_size(destination), 0u);
  EXPECT_EQ(failureOf([&] { verifyPackage(package, destination); }), rejected);
}

TEST_F(Download, NeverReplacesAFileAtTheDestination) {
  auto server = serve("normal");
  test::writeFile(destination, "already here");

  DownloadOptions options = optionsFor(*server);
  auto error = test::thrown<SystemError>([&] { download(package, destination, options); });

  ASSERT_TRUE(error);
  EXPECT_EQ(error->errnum(), EEXIST);
  EXPECT_EQ(test::readFile(destination), "already here");
  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{package.name});
}

TEST_F(Download, CertificateThatIsNotTrustedForTheHostFailsTheTransfer) {
  TestAuthority stranger;
  const auto otherHost = authority->issue("packages.example.org");
  struct Case {
    const char* what;
    const TestAuthority::ServerCertificate& served;
    std::string trusted;
  };
  const Case cases[] = {
      {"certificate for another host name", otherHost, authority->certificateFile()},
      {"certificate from an authority not trusted", *loopback, stranger.certificateFile()},
      {"only the system's authorities trusted", *loopback, ""},
  };
  for (const Case& c : cases) {
    auto server = serve("normal", c.served);
    DownloadOptions options = optionsFor(*server);
    options.trustedAuthorities = c.trusted;

    auto error = test::thrown<SystemError>([&] { download(package, destination, options); });

    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->libraryName(), "libcurl") << c.what;
    EXPECT_EQ(error->description(),
              "无法下载“" + location(options) + "”：服务器的证书验证失败。") << c.what;
    EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(Download, NoServerListeningFailsWithTheConnectionError) {
  // A port that was free a moment ago and has no listener now.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  test::bypassProxies();
  DownloadOptions options;
  options.publicBase =
      "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + test::packageDirectoryPath;
  options.trustedAuthorities = authority->certificateFile();

  EXPECT_EQ(failureOf([&] { download(package, destination, options); }),
            "SystemError: 无法下载“" + location(options) + "”：无法连接到服务器。");
  EXPECT_EQ(namesIn(target.path()), std::vector<std::string>{});
}


// Set in the environment of the test run again inside its own namespaces.
const char* const ownNamespacesMarker = "CORVANE_TEST_IN_OWN_NAMESPACES";

// Runs the current test again, alone, as root of new user, mount and network namespaces
// (unshare -Urnm), as root and as any other user alike; the child's failures become this test's
// failures. True when this process must not run the test itself; inside the namespaces, false.
bool ranInOwnNamespaces() {
  if (std::getenv(ownNamespacesMarker)) return false;
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test.test_suite_name()) + "." + test.name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const TempDir dir;
  const std::string output = dir / "output";
  // Through the shell, so that the child keeps this process's environment (the sanitizers'
  // settings among it).
  const std::string command = std::string(ownNamespacesMarker) + "=1 unshare -Urnm -- '" + self +
                              "' '--gtest_filter=" + name + "' > '" + output + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string said = test::readFile(output);
  if (said.find("[ RUN      ] " + name) == std::string::npos) {
    [&] { GTEST_SKIP() << "this system refuses new user namespaces (unshare -Urnm): " << said; }();
    return true;
  }
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("[       OK ] " + name), std::string::npos) << said;
  return true;
}

// Inside the test's own namespaces: the loopback interface up, and a name server on it that takes
// every question and answers none, the only one /etc/resolv.conf names, each question waited for
// `seconds`. Returns the server's socket.
int silentNameServer(const TempDir& dir, int seconds = 30) {
  const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strcpy(loopback.ifr_name, "lo");
  EXPECT_EQ(ioctl(control, SIOCGIFFLAGS, &loopback), 0) << std::strerror(errno);
  loopback.ifr_flags |= IFF_UP;
  EXPECT_EQ(ioctl(control, SIOCSIFFLAGS, &loopback), 0) << std::strerror(errno);
  close(control);

  const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(53);
  EXPECT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

  const std::string configuration = dir / "resolv.conf";
  test::writeFile(configuration, "nameserver 127.0.0.1\noptions timeout:" + std::to_string(seconds) + " attempts:1\n");
  EXPECT_EQ(mount(configuration.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  return server;
}

// The deadline holds while the server's name is still being looked up: the call does not wait
// for the system's resolver to give up.
// Inside the test's own namespaces: a download of a package from a host whose name the silent
// name server never answers, each question waited for `seconds`.
struct UnansweredLookup {
  explicit UnansweredLookup(int seconds) : nameServer(silentNameServer(dir, seconds)) {
    test::bypassProxies();
    options.publicBase = "https://packages.corvane.invalid" + test::packageDirectoryPath;
  }
  ~UnansweredLookup() { close(nameServer); }
  std::string download() {
    return failureOf([&] { corvane::download(package, target / package.name, options); });
  }

  const TempDir dir;
  const int nameServer;
  const TempDir target;
  const Package package{"corvane-serato-21.8.3-intel.app.tar.gz", std::string(64, '0'), 1024};
  DownloadOptions options;
};

TEST(DownloadNameLookup, TheDeadlinePassesWhileTheNameServerDoesNotAnswer) {
  if (ranInOwnNamespaces()) return;
  UnansweredLookup lookup(30);
  if (HasFailure()) return;
  lookup.options.idleTimeout = std::chrono::seconds(60);
  lookup.options.deadline = std::chrono::seconds(2);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup.download(), timedOut);
  // The resolver alone would wait 30 seconds for its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(namesIn(lookup.target.path()), std::vector<std::string>{});
}

// The threads of this process.
int threadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A transfer stopped during the name lookup returns at once, leaving the lookup's thread, which
// no call can interrupt, to end by itself when the system's resolver gives up; it does, and no
// other thread of the download remains.
TEST(DownloadNameLookup, TheLookupsThreadEndsWhenTheResolverGivesUp) {
  if (ranInOwnNamespaces()) return;
  UnansweredLookup lookup(4);
  if (HasFailure()) return;
  lookup.options.deadline = std::chrono::seconds(1);
  // A sanitizer may start a thread of its own at the process's first new thread: it starts now.
  std::thread([] {}).join();
  const int before = threadCount();

  EXPECT_EQ(lookup.download(), timedOut);
  const int justAfter = threadCount();
  const auto returned = std::chrono::steady_clock::now();
  while (threadCount() > before && std::chrono::steady_clock::now() - returned < std::chrono::seconds(15))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(threadCount(), before) << "a thread of the download is still there 15 s after it returned";
  std::cout << "threads beyond the caller's when download() returned: " << justAfter - before << ", gone after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - returned).count() << " s\n";
}

}  // namespace
}  // namespace corvane
