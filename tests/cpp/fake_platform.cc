// The fake platform server harness: the child process, its start and stop; and ScopedEnv.
#include "fake_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vando::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPython = VANDO_TEST_PYTHON;
constexpr const char* kServer = VANDO_FAKE_PLATFORM;

// How long the server may take to say its port, and to end once told to.
constexpr std::chrono::seconds kDeadline{10};

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

enum class Wait { kEnded, kRunning, kLost };

// Waits for `pid` until `deadline`: kEnded with its wait status in `status`, kRunning when it is
// still running then, kLost when it cannot be waited for.
Wait wait_until(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return Wait::kEnded;
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return Wait::kLost;
    }
    if (Clock::now() >= deadline) return Wait::kRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads `fd` up to the first newline, until `deadline`. The line without its newline, or an
// empty text with the reason in `error`.
std::string read_line(int fd, Clock::time_point deadline, std::string& error) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      error = "it did not say its port within " + std::to_string(kDeadline.count()) + " s";
      return {};
    }
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = std::string("poll: ") + std::strerror(errno);
      return {};
    }
    if (ready == 0) continue;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n == 0 ? "it ended before it said its port"
                     : std::string("read: ") + std::strerror(errno);
      return {};
    }
    line.append(buffer, static_cast<std::size_t>(n));
    if (std::size_t end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
  }
}

// The port of the server's first line, {"port": N, "ca_file": "..."}; 0 when there is none.
std::uint16_t parse_port(std::string_view line) {
  constexpr std::string_view kKey = "\"port\":";
  std::size_t at = line.find(kKey);
  if (at == std::string_view::npos) return 0;
  at = line.find_first_not_of(' ', at + kKey.size());
  if (at == std::string_view::npos) return 0;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(line.data() + at, line.data() + line.size(), port);
  return ec == std::errc() ? port : 0;
}

// The server's environment: where programs are, the home folder, the locale and the temporary
// folder, taken from this process; nothing else (no VANDO_* settings of the test, no PYTHON*
// options).
std::vector<std::string> server_environment() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Stops the child `pid` by closing its standard input and sending SIGTERM; kills it when it has
// not ended by the deadline. Its wait status, or -1 when it had to be killed or was lost.
int stop_child(pid_t pid, int& stdin_fd) {
  if (stdin_fd >= 0) close(stdin_fd);
  stdin_fd = -1;
  kill(pid, SIGTERM);
  int status = 0;
  switch (wait_until(pid, Clock::now() + kDeadline, status)) {
    case Wait::kEnded:
      return status;
    case Wait::kRunning:
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return -1;
    case Wait::kLost:
      break;
  }
  return -1;
}

void remove_folder(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace

std::unique_ptr<FakePlatform> FakePlatform::start(std::string config_json, std::string cert_mode) {
  std::string folder = (std::filesystem::temp_directory_path() / "vando-fake-platform-XXXXXX");
  if (mkdtemp(folder.data()) == nullptr) {
    ADD_FAILURE() << "fake platform: mkdtemp: " << std::strerror(errno);
    return nullptr;
  }
  const std::filesystem::path dir = folder;
  std::string config = (dir / "config.json").string();
  {
    std::ofstream out(config, std::ios::binary);
    out << config_json;
    if (!out.flush()) {
      ADD_FAILURE() << "fake platform: cannot write " << config;
      remove_folder(dir);
      return nullptr;
    }
  }

  // Close-on-exec everywhere: only the server gets the far ends, as its stdin and stdout, so
  // that its stdin ends exactly when this process closes (or loses) the near end.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "fake platform: pipe: " << std::strerror(errno);
    remove_folder(dir);
    return nullptr;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "fake platform: pipe: " << std::strerror(errno);
    close(in[0]);
    close(in[1]);
    remove_folder(dir);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // It starts in its own folder.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // The server relies on SIGTERM and SIGINT: it must not inherit them blocked or ignored (as a
  // shell's background job ignores SIGINT).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t stoppers;
  sigemptyset(&stoppers);
  sigaddset(&stoppers, SIGTERM);
  sigaddset(&stoppers, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &stoppers);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string python = kPython, server = kServer, dir_arg = dir.string();
  std::string dir_flag = "--dir", config_flag = "--config", cert_flag = "--cert";
  char* argv[] = {python.data(),    server.data(),      dir_flag.data(),
                  dir_arg.data(),   config_flag.data(), config.data(),
                  cert_flag.data(), cert_mode.data(),   nullptr};
  std::vector<std::string> env_texts = server_environment();
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kPython, &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    ADD_FAILURE() << "fake platform: cannot start " << kPython << ": " << std::strerror(rc)
                  << " (scripts/test-peers makes it)";
    close(in[1]);
    close(out[0]);
    remove_folder(dir);
    return nullptr;
  }

  std::unique_ptr<FakePlatform> platform(new FakePlatform(dir, pid, in[1], out[0]));
  std::string error;
  const std::string line = read_line(out[0], Clock::now() + kDeadline, error);
  platform->port_ = line.empty() ? 0 : parse_port(line);
  if (platform->port_ == 0) {
    if (error.empty()) error = "its first line has no port: " + line;
    int status = stop_child(pid, platform->stdin_fd_);
    platform->pid_ = -1;
    ADD_FAILURE() << "fake platform: " << kServer << " did not start: " << error << "; then "
                  << (status == -1 ? "it was killed" : describe_status(status))
                  << " (its standard error says why)";
    return nullptr;
  }
  return platform;
}

FakePlatform::~FakePlatform() {
  if (pid_ > 0) {
    int status = stop_child(pid_, stdin_fd_);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "fake platform: the server did not stop cleanly: "
        << (status == -1 ? "killed after " + std::to_string(kDeadline.count()) + " s"
                         : describe_status(status));
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
  remove_folder(dir_);
}

std::string FakePlatform::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakePlatform::requests() const {
  std::ifstream in(dir_ / "requests.jsonl", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only whole lines: a line being written has no newline yet.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::vector<int> FakePlatform::connections() const {
  constexpr std::string_view kKey = "\"connection\": ";
  std::vector<int> numbers;
  for (const std::string& line : requests()) {
    int number = 0;
    if (std::size_t at = line.find(kKey); at != std::string::npos) {
      std::from_chars(line.data() + at + kKey.size(), line.data() + line.size(), number);
    }
    numbers.push_back(number);
  }
  return numbers;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    ADD_FAILURE() << "setenv " << name << ": " << std::strerror(errno);
  }
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  if (::unsetenv(name.c_str()) != 0) {
    ADD_FAILURE() << "unsetenv " << name << ": " << std::strerror(errno);
  }
  return *this;
}

}  // namespace vando::test
