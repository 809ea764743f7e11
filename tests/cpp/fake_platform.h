// Test harness for the platform API: runs the fake VANDO platform HTTPS server
// (tests/fixtures/fake_platform.py, whose top comment gives the configuration format) as a child
// process on 127.0.0.1 with a throw-away CA, for one test; and sets environment variables for a
// scope.
//
// The server's interpreter is .venv-peers/bin/python (made by scripts/test-peers) unless the build
// names another one in VANDO_TEST_PYTHON.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vando::test {

class FakePlatform {
 public:
  // Starts the server in a new temporary folder with `config_json` (the server's configuration
  // file, JSON text) and the certificate mode "good", "untrusted", "wrong-host" or "expired".
  // Returns null, after recording a test failure with the reason, when the server cannot be
  // started or has not said its port within 10 s; callers ASSERT_NE(..., nullptr).
  static std::unique_ptr<FakePlatform> start(std::string config_json,
                                             std::string cert_mode = "good");

  // Stops the server (SIGTERM and the end of its standard input), waits for it, and removes its
  // folder. Records a test failure when the server does not end with status 0 within 10 s (it is
  // then killed).
  ~FakePlatform();

  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>": the text that goes after "https://".
  std::string address() const;
  // The PEM file of the CA to trust; its server certificate chains to it in mode "good" only.
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // The requests received so far, one JSON line each, in the order they arrived; every request
  // is recorded before it is answered.
  std::vector<std::string> requests() const;
  // The connection of each request so far, in the same order: the server numbers its
  // connections from 1 in the order it accepted them.
  std::vector<int> connections() const;

 private:
  FakePlatform(std::filesystem::path dir, pid_t pid, int stdin_fd, int stdout_fd)
      : dir_(std::move(dir)), pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}

  std::filesystem::path dir_;
  pid_t pid_;
  int stdin_fd_;   // kept open: the server stops at its end
  int stdout_fd_;  // kept open, so that the server never writes into a closed pipe
  std::uint16_t port_ = 0;
};

// Sets and unsets environment variables; the destructor restores each one's previous value (or
// unsets it), the latest change first. The environment is process-wide: use it only while no
// other thread reads or changes the environment (start operations after setting, and let them
// finish before the scope ends).
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vando::test
