#include "tests/server/package_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::test {

const std::string packageDirectoryPath = CORVANE_TEST_PACKAGE_DIRECTORY_PATH;

namespace {

// Paths and host names are pasted into shell command lines below, so each goes through here to
// stay a single word. A quote inside the text is closed, escaped and reopened.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command's output is discarded and only its exit status counts, so `what` is all that tells a
// reader which step failed.
void openssl(const std::string& arguments, const std::string& what) {
  if (shell("openssl " + arguments + " >/dev/null 2>&1") != 0)
    throw std::runtime_error("openssl could not make " + what);
}

}  // namespace

TestAuthority::TestAuthority()
    : certificate_(dir_ / "authority.pem"), key_(dir_ / "authority.key") {
  // -nodes leaves the key unencrypted, so that issue() can sign with it later without a passphrase
  // prompt.
  openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
          " -subj '/CN=Corvane Test Authority'"
          " -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign"
          " -keyout " + shellQuoted(key_) + " -out " + shellQuoted(certificate_),
          "a test authority");
}

TestAuthority::ServerCertificate TestAuthority::issue(const std::string& host) const {
  bool address = host.find_first_not_of("0123456789.") == std::string::npos;
  std::string stem = dir_ / ("server-" + host);
  ServerCertificate issued{stem + ".pem", stem + ".key"};
  writeFile(stem + ".ext", "subjectAltName=" + std::string(address ? "IP:" : "DNS:") + host +
                               "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
          " -subj " + shellQuoted("/CN=" + host) + " -keyout " + shellQuoted(issued.key) +
          " -out " + shellQuoted(stem + ".csr"),
          "a certificate request for " + host);
  // The extensions come from the .ext file written above, not from the request. -CAcreateserial
  // makes the serial file at the first issue, and later ones continue from it.
  openssl("x509 -req -days 2 -in " + shellQuoted(stem + ".csr") +
          " -CA " + shellQuoted(certificate_) + " -CAkey " + shellQuoted(key_) +
          " -CAserial " + shellQuoted(dir_ / "serial") + " -CAcreateserial" +
          " -extfile " + shellQuoted(stem + ".ext") + " -out " + shellQuoted(issued.certificate),
          "a server certificate for " + host);
  return issued;
}

void bypassProxies() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
}

PackageServer::PackageServer(const PackageServerOptions& options) {
  bypassProxies();

  const std::string portFile = dir_ / "port";
  std::vector<std::string> arguments = {
      "python3", CORVANE_TEST_PACKAGE_SERVER_SCRIPT,
      "--root", options.root,
      "--cert", options.certificate,
      "--key", options.key,
      "--port", std::to_string(options.port),
      "--port-file", portFile,
      "--base-path", packageDirectoryPath,
      "--mode", options.mode,
      "--lifetime", std::to_string(options.lifetime)};
  if (!options.requestLog.empty()) {
    arguments.push_back("--request-log");
    arguments.push_back(options.requestLog);
  }
  if (!options.sentLog.empty()) {
    arguments.push_back("--sent-log");
    arguments.push_back(options.sentLog);
  }
  if (options.dropAfter >= 0) {
    arguments.push_back("--drop-after");
    arguments.push_back(std::to_string(options.dropAfter));
  }
  if (options.bytesPerSecond > 0) {
    arguments.push_back("--bytes-per-second");
    arguments.push_back(std::to_string(options.bytesPerSecond));
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The server's "listening on" line would only clutter the test's output; its errors stay.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  int result = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start python3 for the package server");
  }

  // The port file appears, whole, only once the server accepts connections.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(portFile)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the package server exited before it listened");
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      throw std::runtime_error("the package server did not start listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream(portFile) >> port_;
}

PackageServer::~PackageServer() {
  // kill() with -1 would signal every process this user may signal, so the unset value must not
  // reach it.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waiting here means the server is gone before dir_, a member, is destroyed after this body.
  waitpid(pid_, nullptr, 0);
}

std::string PackageServer::publicBase() const {
  return "https://127.0.0.1:" + std::to_string(port_) + packageDirectoryPath;
}

}  // namespace corvane::test
