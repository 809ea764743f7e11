// vando-platform (tools/vando-platform) as the platform client sees it: a stream file written by
// the FileSystem store, served by the tool as a child process over real TLS with the CA it made,
// read back through PlatformAPIStream; the elements and the schemas they were stored with, the
// end of the stream, a missing stream and a wrong cookie.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "fake_platform.h"
#include "stream_test_support.h"
#include "temp_dir.h"
#include "vando/platform/provider.h"
#include "vando/sqlite/file_system.h"
#include "vando/storage/avro_decoder.h"
#include "vando/storage/dynamic_provider.h"
#include "vando/storage/typed_stream.h"

namespace vando::test {
namespace {

using avro::AvroValue;
using Clock = std::chrono::steady_clock;

constexpr const char* kTool = VANDO_PLATFORM_TOOL;

types::FullyQualifiedName fqn(std::string_view client, std::string_view project,
                              std::string_view service) {
  return {*types::ClientName::try_from(client), *types::ProjectName::try_from(project),
          *types::ServiceName::try_from(service)};
}

AvroValue state(std::int64_t n) { return AvroValue::record({{"count", AvroValue::long_(n)}}); }
AvroValue out(std::int64_t n) { return AvroValue::record({{"n", AvroValue::long_(n)}}); }
AvroValue tagged(std::int64_t n, std::string tag) {
  return AvroValue::record({{"n", AvroValue::long_(n)}, {"tag", AvroValue::string(tag)}});
}

// The tool, started on a root folder; stopped (SIGTERM, expecting exit status 0) when it goes.
class PlatformTool {
 public:
  explicit PlatformTool(const std::filesystem::path& root) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stoppers;
    sigemptyset(&none);
    sigemptyset(&stoppers);
    sigaddset(&stoppers, SIGTERM);
    sigaddset(&stoppers, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stoppers);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string tool = kTool, port_flag = "--port", port = "0", root_arg = root.string();
    char* argv[] = {tool.data(), port_flag.data(), port.data(), root_arg.data(), nullptr};
    char* envp[] = {nullptr};
    const int rc = posix_spawn(&pid_, kTool, &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << kTool << ": " << std::strerror(rc);
      pid_ = -1;
      close(out[0]);
      return;
    }
    stdout_fd_ = out[0];
    read_exports();
  }

  ~PlatformTool() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
      pid_t r = 0;
      while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (r == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        ADD_FAILURE() << "vando-platform did not end within 10 s of SIGTERM";
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
      }
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
  }

  // The value of one export line, e.g. settings().at("VANDO_PLATFORM_API_ADDRESS").
  const std::map<std::string, std::string>& settings() const { return settings_; }

  // The number of threads of the tool's process.
  std::size_t threads() const {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks),
                                                  std::filesystem::directory_iterator()));
  }

 private:
  // Reads the five lines "export NAME='value'" (the values hold no quote).
  void read_exports() {
    std::string text;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (std::count(text.begin(), text.end(), '\n') < 5 && Clock::now() < deadline) {
      pollfd p{stdout_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[1024];
      ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = text.substr(start, end - start);
      const std::size_t eq = line.find('=');
      ASSERT_TRUE(line.starts_with("export ") && eq != std::string::npos && line.back() == '\'')
          << line;
      settings_[line.substr(7, eq - 7)] = line.substr(eq + 2, line.size() - eq - 3);
    }
    ASSERT_EQ(settings_.size(), 5u) << text;
  }

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::map<std::string, std::string> settings_;
};

const schema::AvroSchema& state_schema() {
  static const schema::AvroSchema s =
      schema(R"({"type":"record","name":"State","fields":[{"name":"count","type":"long"}]})");
  return s;
}
const schema::AvroSchema& out_schema() {
  static const schema::AvroSchema s =
      schema(R"({"type":"record","name":"Out","fields":[{"name":"n","type":"long"}]})");
  return s;
}

// Pushes out(n) for each of `outputs` to the stream file `file` (made when missing), through the
// FileSystem store of this process.
void push_outputs(const std::filesystem::path& file, std::initializer_list<std::int64_t> outputs) {
  std::filesystem::create_directories(file.parent_path());
  auto provider = storage::DynamicStorageProvider::of(sqlite::FileSystem(
      file, format::AnyBinaryFormat::json(true), format::AnyBinaryFormat::json(true)));
  auto stream =
      run(provider.try_provide_owned_stream<AvroValue, AvroValue>(state_schema(), out_schema()));
  ASSERT_TRUE(stream && *stream) << error_text(stream);
  for (std::int64_t n : outputs) {
    auto pushed = run((*stream)->push(state(n), out(n)));
    ASSERT_TRUE(pushed) << error_text(pushed);
  }
}

TEST(PlatformTool, ServesTheFileStoresElementsToThePlatformClient) {
  TempDir root;
  const std::filesystem::path folder = root / "acme/w/forecast";
  std::filesystem::create_directories(folder);
  const schema::AvroSchema state_schema =
      schema(R"({"type":"record","name":"State","fields":[{"name":"count","type":"long"}]})");
  const schema::AvroSchema plain =
      schema(R"({"type":"record","name":"Out","fields":[{"name":"n","type":"long"}]})");
  const schema::AvroSchema with_tag =
      schema(R"({"type":"record","name":"Out","fields":[{"name":"n","type":"long"},)"
             R"({"name":"tag","type":"string","default":""}]})");
  {
    // Three elements, the last under a changed output schema.
    auto provider = storage::DynamicStorageProvider::of(
        sqlite::FileSystem(folder / "stream.sqlite3", format::AnyBinaryFormat::json(true),
                           format::AnyBinaryFormat::json(true)));
    auto first = run(provider.try_provide_owned_stream<AvroValue, AvroValue>(state_schema, plain));
    auto second =
        run(provider.try_provide_owned_stream<AvroValue, AvroValue>(state_schema, with_tag));
    ASSERT_TRUE(first && *first && second && *second);
    ASSERT_TRUE(run((*first)->push(state(1), out(10))));
    ASSERT_TRUE(run((*first)->push(state(2), out(11))));
    ASSERT_TRUE(run((*second)->push(state(3), tagged(12, "new"))));
  }

  PlatformTool tool(root / "");
  ASSERT_EQ(tool.settings().size(), 5u);
  ScopedEnv env;
  for (const auto& [name, value] : tool.settings()) env.set(name, value);

  platform::PlatformAPIStream stream(fqn("acme", "w", "forecast"));
  const storage::AvroDecoder decoder;  // each element read with the schema stored beside it
  auto len = run(stream.len());
  ASSERT_TRUE(len) << error_text(len);
  EXPECT_EQ(*len, 3u);
  const std::pair<AvroValue, const schema::AvroSchema*> expected[] = {
      {out(10), &plain}, {out(11), &plain}, {tagged(12, "new"), &with_tag}};
  for (std::uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto got = run(stream.get(i, decoder));
    ASSERT_TRUE(got && *got) << error_text(got);
    auto element = storage::DeserialisedValueAndSchema::downcast(std::move(**got));
    EXPECT_EQ(element.value, expected[i].first);
    EXPECT_EQ(*element.schema, *expected[i].second);
  }
  for (std::uint64_t beyond : {std::uint64_t{3}, std::uint64_t{INT64_MAX}, UINT64_MAX}) {
    SCOPED_TRACE(beyond);
    auto got = run(stream.get(beyond, decoder));
    ASSERT_TRUE(got) << error_text(got);
    EXPECT_EQ(*got, std::nullopt);
  }

  EXPECT_EQ(error_text(run(platform::PlatformAPIStream(fqn("acme", "w", "nothing")).len())),
            "storage request to VANDO platform failed (with 404 Not Found): no such stream");
  env.set("VANDO_SESSION_ID_COOKIE_VALUE", "guess");
  EXPECT_EQ(error_text(run(stream.len())),
            "storage request to VANDO platform failed (with 403 Forbidden): wrong session cookie");
}

// The tool keeps each stream open between requests: what another process pushes later is
// served, and a stream file that is removed, or removed and made again, is answered from the file
// now at its path. The open streams (a thread each) are bounded.
TEST(PlatformTool, ServesTheFileNowAtThePathAsItGrowsAndIsReplaced) {
  TempDir root;
  const std::filesystem::path file = root / "acme/w/counter/stream.sqlite3";
  push_outputs(file, {1});

  PlatformTool tool(root / "");
  ASSERT_EQ(tool.settings().size(), 5u);
  ScopedEnv env;
  for (const auto& [name, value] : tool.settings()) env.set(name, value);
  platform::PlatformAPIStream stream(fqn("acme", "w", "counter"));
  const storage::AvroDecoder decoder;
  // The length, and the outputs' n one by one up to the first missing element.
  const auto served = [&]() -> std::pair<std::uint64_t, std::vector<std::int64_t>> {
    auto len = run(stream.len());
    EXPECT_TRUE(len) << error_text(len);
    std::vector<std::int64_t> outputs;
    for (std::uint64_t i = 0;; ++i) {
      auto got = run(stream.get(i, decoder));
      EXPECT_TRUE(got) << error_text(got);
      if (!got || !*got) break;
      auto element = storage::DeserialisedValueAndSchema::downcast(std::move(**got));
      outputs.push_back(element.value.field("n")->as_long().value_or(-1));
    }
    return {len ? *len : 0, outputs};
  };
  using Served = std::pair<std::uint64_t, std::vector<std::int64_t>>;

  EXPECT_EQ(served(), (Served{1, {1}}));
  push_outputs(file, {2, 3});
  EXPECT_EQ(served(), (Served{3, {1, 2, 3}}));

  std::filesystem::remove(file);
  EXPECT_EQ(error_text(run(stream.len())),
            "storage request to VANDO platform failed (with 404 Not Found): no such stream");
  push_outputs(file, {7});
  EXPECT_EQ(served(), (Served{1, {7}}));

  // More services read than the tool keeps streams open: once it keeps its most, reading
  // others starts no more threads (each kept stream has one).
  constexpr int kKeptStreams = 64;
  const auto read_services = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string name = "s" + std::to_string(i);
      std::filesystem::create_directories(root / "acme/w" / name);
      std::filesystem::copy_file(file, root / "acme/w" / name / "stream.sqlite3");
      auto len = run(platform::PlatformAPIStream(fqn("acme", "w", name)).len());
      ASSERT_TRUE(len && *len == 1) << name << ": " << error_text(len);
    }
  };
  read_services(0, kKeptStreams);
  const std::size_t threads_when_full = tool.threads();
  read_services(kKeptStreams, 2 * kKeptStreams);
  EXPECT_LE(tool.threads(), threads_when_full);
  EXPECT_EQ(served(), (Served{1, {7}}));
}

}  // namespace
}  // namespace vando::test
