// A real HTTPS package server on 127.0.0.1 for tests: throwaway certificate authorities made
// with the openssl command, and package_server.py run as a child process.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/temp_tree.h"

namespace corvane::test {

// A certificate authority that exists only for one test process, in its own temp directory.
// Throws std::runtime_error when the openssl command fails.
class TestAuthority {
 public:
  TestAuthority();

  // The authority's certificate (PEM): the file a client is told to trust.
  const std::string& certificateFile() const { return certificate_; }

  struct ServerCertificate {
    std::string certificate;  // PEM, signed by this authority
    std::string key;          // PEM private key
  };
  // A server certificate for `host`, an IPv4 address (e.g. "127.0.0.1") or a DNS name.
  ServerCertificate issue(const std::string& host) const;

 private:
  TempDir dir_;
  std::string certificate_;
  std::string key_;
};

// A test suite that shares one throwaway authority and its certificate for 127.0.0.1, made once
// before the suite's first test and dropped after its last.
class LoopbackAuthoritySuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    authority = std::make_unique<TestAuthority>();
    loopback = std::make_unique<TestAuthority::ServerCertificate>(authority->issue("127.0.0.1"));
  }
  static void TearDownTestSuite() {
    loopback.reset();
    authority.reset();
  }

  static inline std::unique_ptr<TestAuthority> authority;
  static inline std::unique_ptr<TestAuthority::ServerCertificate> loopback;
};

struct PackageServerOptions {
  std::string root;          // the directory whose files are served by name
  std::string certificate;   // the server's certificate and key (PEM)
  std::string key;
  // normal, 404, 500, 206, 304, redirect, redirect-http, stall-headers, stall-body, trickle,
  // slow, empty, endless, long-length, range (see package_server.py --help)
  std::string mode = "normal";
  int port = 0;              // 0: the system picks a free one
  double lifetime = 180;     // seconds after which the server stops itself in any case
  std::string requestLog;    // when set, one JSON line per request is appended to this file
  std::string sentLog;       // when set, one JSON line per file body sent (its first byte, its count)
  int64_t dropAfter = -1;    // when not negative, a file's body is cut after this many bytes
  int64_t bytesPerSecond = 0;  // when positive, a file's body goes no faster
};

// Removes the proxy settings from this process's environment (and so from its children's):
// test servers are on the loopback address and must be reached directly.
void bypassProxies();

// Starts package_server.py and returns once it accepts connections; stops it at destruction.
// Calls bypassProxies(). Throws std::runtime_error when the server cannot be started.
class PackageServer {
 public:
  explicit PackageServer(const PackageServerOptions& options);
  ~PackageServer();
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by the package directory's path, ending in "/".
  std::string publicBase() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The package directory's path on every server: "/remote-support/<percent-encoded>/21.8.3-serato/".
extern const std::string packageDirectoryPath;

}  // namespace corvane::test
