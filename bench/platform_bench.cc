// The platform API store over loopback HTTPS: PlatformAPIStream::len and ::get, which keep their
// connection open between requests, against a bare libcurl program making the same request on
// one easy handle that keeps its connection too, and against the same program making a new
// connection and TLS handshake for every request (what the store did before it kept its
// connections). Measured against two servers: the fake platform of the tests
// (tests/fixtures/fake_platform.py, a Python process) and vando-platform (the platform on the
// developer's machine, serving a stream file made here). Then where the time of a RunLocal run
// of a trivial service goes, against the same steps done by hand. Prints figures; not a test.
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform_elements.h"
#include "vando/async/block_on.h"
#include "vando/async/thread_pool.h"
#include "vando/avro/parser.h"
#include "vando/executor/run_local.h"
#include "vando/format/json_writer.h"
#include "vando/ir/ir.h"
#include "vando/platform/provider.h"
#include "vando/schema/record_conversion.h"
#include "vando/sqlite/file_system.h"
#include "vando/storage/avro_decoder.h"
#include "vando/storage/typed_stream.h"

namespace {

using namespace vando;
using Clock = std::chrono::steady_clock;
using avro::AvroValue;

constexpr std::string_view kSchema =
    R"({"type":"record","name":"vando.bench.Out","fields":[{"name":"n","type":"long"}]})";

schema::AvroSchema out_schema() { return schema::AvroSchema(*avro::parse_schema_json(kSchema)); }
AvroValue record(std::int64_t n) { return AvroValue::record({{"n", AvroValue::long_(n)}}); }

// The fake platform as a child process.
struct Server {
  pid_t pid = -1;
  int in = -1;
  std::string port;
  std::filesystem::path dir;

  bool start(const std::string& config) {
    char templ[] = "/tmp/vando-platform-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    dir = templ;
    std::ofstream(dir / "config.json") << config;
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      const std::string d = dir.string(), c = (dir / "config.json").string();
      execl(VANDO_TEST_PYTHON, VANDO_TEST_PYTHON, VANDO_FAKE_PLATFORM, "--dir", d.c_str(),
            "--config", c.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    std::string line;
    char ch;
    while (read(from_child[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    const std::size_t at = line.find("\"port\": ");
    if (at == std::string::npos) return false;
    port = line.substr(at + 8, line.find_first_of(",}", at) - at - 8);
    return true;
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      close(in);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

// Where a server listens, the CA file that verifies it and the session cookie it wants.
struct Endpoint {
  std::string address, ca, cookie_name, cookie_value;
};

// The stream acme/bench/source: elements 0, 1 and 2 (state and output alike), pushed through the
// file store into `file`.
bool write_stream_file(const std::filesystem::path& file) {
  auto pool_owner = vando::async::ThreadPool::start(1);
  if (!pool_owner) return false;
  vando::async::ThreadPool& pool = **pool_owner;
  bool written = false;
  {
    auto provider = storage::DynamicStorageProvider::of(sqlite::FileSystem(
        file, format::AnyBinaryFormat::json(true), format::AnyBinaryFormat::json(true)));
    auto stream = vando::async::block_on(
        pool.get_executor(),
        provider.try_provide_owned_stream<AvroValue, AvroValue>(out_schema(), out_schema()));
    written = stream && *stream;
    for (std::int64_t i = 0; written && i < 3; ++i) {
      written = static_cast<bool>(
          vando::async::block_on(pool.get_executor(), (*stream)->push(record(i), record(i))));
    }
  }
  pool.join();
  return written;
}

// vando-platform as a child process, on a root of its own that holds acme/bench/source's stream
// file. Its settings come from the `export NAME='value'` lines it prints when it is ready.
struct ToolServer {
  pid_t pid = -1;
  std::filesystem::path root;
  Endpoint endpoint;

  bool start() {
    std::fflush(stdout);  // what was printed comes before the tool's own line (on stderr)
    char templ[] = "/tmp/vando-platform-bench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    root = templ;
    const std::filesystem::path folder = root / "acme" / "bench" / "source";
    std::filesystem::create_directories(folder);
    if (!write_stream_file(folder / "stream.sqlite3")) return false;
    int from_child[2];
    if (pipe(from_child) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(from_child[1], 1);
      close(from_child[0]);
      close(from_child[1]);
      signal(SIGINT, SIG_DFL);
      for (const char* name : {"VANDO_PLATFORM_API_ADDRESS", "VANDO_PLATFORM_API_CA_FILE",
                               "VANDO_SESSION_ID_COOKIE_NAME", "VANDO_SESSION_ID_COOKIE_VALUE",
                               "VANDO_PLATFORM_API_KEY"}) {
        unsetenv(name);
      }
      const std::string r = root.string();
      execl(VANDO_PLATFORM_TOOL, VANDO_PLATFORM_TOOL, "--port", "0", r.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(from_child[1]);
    FILE* out = fdopen(from_child[0], "r");
    if (out == nullptr) return false;
    char buffer[4096];
    for (int lines = 0; lines < 5 && std::fgets(buffer, sizeof buffer, out) != nullptr; ++lines) {
      // export NAME='value' (the values hold no quote)
      std::string line(buffer);
      const std::size_t eq = line.find("='");
      const std::size_t end = line.rfind('\'');
      if (line.rfind("export ", 0) != 0 || eq == std::string::npos || end <= eq + 1) break;
      const std::string name = line.substr(7, eq - 7), value = line.substr(eq + 2, end - eq - 2);
      if (name == "VANDO_PLATFORM_API_ADDRESS") endpoint.address = value;
      if (name == "VANDO_PLATFORM_API_CA_FILE") endpoint.ca = value;
      if (name == "VANDO_SESSION_ID_COOKIE_NAME") endpoint.cookie_name = value;
      if (name == "VANDO_SESSION_ID_COOKIE_VALUE") endpoint.cookie_value = value;
    }
    std::fclose(out);
    return !endpoint.address.empty() && !endpoint.ca.empty() && !endpoint.cookie_name.empty() &&
           !endpoint.cookie_value.empty();
  }
  ~ToolServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

std::size_t sink(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The bare side: the same POST with libcurl's easy interface, on the calling thread. `kept`:
// an easy handle kept from one request to the next (with its connection); null: a new handle
// and a new connection for this request only.
bool bare_request(CURL* kept, const std::string& url, const Endpoint& server,
                  const std::string& body) {
  CURL* h = kept != nullptr ? kept : curl_easy_init();
  const std::string cookie = "cookie: " + server.cookie_name + "=" + server.cookie_value;
  curl_slist* headers = curl_slist_append(nullptr, cookie.c_str());
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, server.ca.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  if (kept == nullptr) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_slist_free_all(headers);
  if (kept == nullptr) curl_easy_cleanup(h);
  return code == CURLE_OK && status == 200;
}

// Runs `operation` to its end on `context`, driven by the calling thread, the way an event loop
// awaiting it does: it starts on this thread and its answer is handed back to this thread.
template <class T>
T await_here(asio::io_context& context, asio::awaitable<T> operation) {
  std::optional<T> outcome;
  asio::co_spawn(context, std::move(operation),
                 [&outcome](std::exception_ptr, T value) { outcome.emplace(std::move(value)); });
  context.restart();
  context.run();
  return std::move(*outcome);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A trivial service: pushes one element and finishes.
struct Trivial {
  using Storage = storage::OwnedStream<AvroValue, AvroValue>;
  storage::StorageTraits<Storage>::Schemas schemas{out_schema(), out_schema()};
  storage::StorageTraits<Storage>::Schemas take_schemas() { return std::move(schemas); }
  asio::awaitable<Result<service::ServiceCompletion>> main(types::ServiceConfiguration,
                                                           Storage storage,
                                                           std::optional<AvroValue>,
                                                           service::DynPlatformContext) && {
    Result<void> pushed = co_await storage.push(record(1), record(1));
    if (!pushed) co_return std::unexpected(std::move(pushed).error());
    co_return service::ServiceCompletion::Finished;
  }
};

types::ServiceConfiguration configuration() {
  return types::ServiceConfiguration{
      .client = *types::ClientName::try_from("acme"),
      .project = *types::ProjectName::try_from("bench"),
      .service = *types::ServiceName::try_from("trivial"),
      .storage = types::Storage::Stream,
      .privacy = types::Privacy::Project,
      .periodicity = types::Periodicity::continuous(),
      .listen = types::PortNumber::none(),
  };
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void run_local_breakdown() {
  constexpr int kRuns = 15;
  const auto previous = std::filesystem::current_path();
  char templ[] = "/tmp/vando-runlocal-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return;
  std::filesystem::current_path(templ);

  std::vector<double> whole, open_ms, latest_ms, push_ms, close_ms, by_hand;
  for (int i = 0; i < kRuns; ++i) {
    std::filesystem::remove("stream.sqlite3");
    // RunLocal, its progress lines sent to /dev/null.
    std::fflush(stdout);
    const int saved = dup(1);
    FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 1);
    auto t = Clock::now();
    auto done = executor::RunLocal::execute(configuration(), service::DynService::of(Trivial{}));
    std::fflush(stdout);
    whole.push_back(ms_since(t));
    dup2(saved, 1);
    close(saved);
    std::fclose(null);
    if (!done) {
      std::fprintf(stderr, "RunLocal failed: %s\n", done.error().to_string().c_str());
      return;
    }

    // The same steps by hand, each timed, on a runtime driven by this thread.
    std::filesystem::remove("stream.sqlite3");
    auto t0 = Clock::now();
    auto pool_owner = vando::async::ThreadPool::start(1).value();
    vando::async::ThreadPool& pool = *pool_owner;
    auto provider = storage::DynamicStorageProvider::of(
        sqlite::FileSystem("./stream.sqlite3", format::AnyBinaryFormat::json(true),
                           format::AnyBinaryFormat::json(true)));
    auto t1 = Clock::now();
    auto stream = vando::async::block_on(
        pool.get_executor(),
        provider.try_provide_owned_stream<AvroValue, AvroValue>(out_schema(), out_schema()));
    open_ms.push_back(ms_since(t1));
    auto t2 = Clock::now();
    (void)vando::async::block_on(pool.get_executor(), (*stream)->get_latest_state());
    latest_ms.push_back(ms_since(t2));
    auto t3 = Clock::now();
    (void)vando::async::block_on(pool.get_executor(), (*stream)->push(record(1), record(1)));
    push_ms.push_back(ms_since(t3));
    auto t4 = Clock::now();
    stream->reset();
    pool.join();
    close_ms.push_back(ms_since(t4));
    by_hand.push_back(ms_since(t0));
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(templ);

  std::printf(
      "\nRunLocal of a trivial service (open, latest state, one push), median of %d runs, ms\n",
      kRuns);
  std::printf("  RunLocal::execute, start to return                 %8.3f\n", median(whole));
  std::printf("  the same steps by hand                             %8.3f\n", median(by_hand));
  std::printf("    open the owned stream (file, tables)             %8.3f\n", median(open_ms));
  std::printf("    latest state                                     %8.3f\n", median(latest_ms));
  std::printf("    push (one transaction, synced)                   %8.3f\n", median(push_ms));
  std::printf("    close (connection and worker thread)             %8.3f\n", median(close_ms));
  std::printf("  RunLocal's own share (execute - by hand)           %8.3f\n",
              median(whole) - median(by_hand));
}

// Rounds of requests per measure, and requests of each side per round.
constexpr int kRounds = 15;
constexpr int kPerRound = 50;

// The store's len and get against bare libcurl on `server`, which serves acme/bench/source with
// elements 0, 1 and 2; prints the table headed `title`. Ends the program when a request fails.
void measure_against(const char* title, const Endpoint& server) {
  const schema::AvroSchema s = out_schema();
  setenv("VANDO_PLATFORM_API_ADDRESS", server.address.c_str(), 1);
  setenv("VANDO_PLATFORM_API_CA_FILE", server.ca.c_str(), 1);
  setenv("VANDO_SESSION_ID_COOKIE_NAME", server.cookie_name.c_str(), 1);
  setenv("VANDO_SESSION_ID_COOKIE_VALUE", server.cookie_value.c_str(), 1);
  const std::string url = "https://" + server.address + "/storage/acme/bench/source";

  platform::PlatformAPIStream stream(types::FullyQualifiedName{
      *types::ClientName::try_from("acme"), *types::ProjectName::try_from("bench"),
      *types::ServiceName::try_from("source")});
  storage::AvroDecoder decoder(&s);
  // Each ratio comes from its own pair of sides whose requests alternate one by one, so that the
  // server's and the machine's drift falls on both alike; each round's rate is its requests over
  // the time they took. The new-connection side has a pair of its own: the fake server's work on
  // each new connection (a thread started and ended) goes on past the answer and would slow the
  // request after it, whichever side that is.
  struct Pair {
    std::vector<double> bare, ours;
    // ours / bare in each round: both measured over the same stretch of time.
    std::vector<double> ratio;
    // What a request of ours took longer than a bare one, in each round (µs).
    std::vector<double> extra_us;
  };
  const auto time_one = [](auto&& request) {
    const auto start = Clock::now();
    if (!request()) {
      std::fprintf(stderr, "a request failed\n");
      std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const auto measure = [&](auto&& bare, auto&& ours) {
    Pair rates;
    // One request of each first: the connections that are kept are open before timing starts.
    (void)time_one(bare);
    (void)time_one(ours);
    for (int round = 0; round < kRounds; ++round) {
      double bare_s = 0, ours_s = 0;
      for (int i = 0; i < kPerRound; ++i) {
        bare_s += time_one(bare);
        ours_s += time_one(ours);
      }
      rates.bare.push_back(kPerRound / bare_s);
      rates.ours.push_back(kPerRound / ours_s);
      rates.ratio.push_back(bare_s / ours_s);
      rates.extra_us.push_back((ours_s - bare_s) / kPerRound * 1e6);
    }
    return rates;
  };
  // Ours is awaited the way an event loop awaits it: started on this thread, answered to it.
  asio::io_context here;
  const auto ours_len = [&] {
    auto n = await_here(here, stream.len());
    return n && *n == 3;
  };
  const auto ours_get = [&] {
    auto e = await_here(here, stream.get(1, decoder));
    return e && e->has_value();
  };
  const std::string len_body = R"({"Stream":"Len"})";
  const std::string get_body = R"({"Stream":{"Get":{"index":1}}})";
  CURL* kept = curl_easy_init();
  const Pair len_kept =
      measure([&] { return bare_request(kept, url, server, len_body); }, ours_len);
  const Pair get_kept =
      measure([&] { return bare_request(kept, url, server, get_body); }, ours_get);
  curl_easy_cleanup(kept);
  const Pair len_new =
      measure([&] { return bare_request(nullptr, url, server, len_body); }, ours_len);
  const Pair get_new =
      measure([&] { return bare_request(nullptr, url, server, get_body); }, ours_get);
  std::printf(
      "%s\n       bare kept     ours  ratio  target  ours +us   bare new     ours   ratio  "
      "target\n",
      title);
  for (const auto& [name, k, n] :
       {std::tuple<const char*, const Pair&, const Pair&>{"len", len_kept, len_new},
        {"get", get_kept, get_new}}) {
    std::printf("%-6s %9.1f %8.1f %6.2f  >= 0.9 %9.1f %10.1f %8.1f %7.2f  >= 5\n", name,
                median(k.bare), median(k.ours), median(k.ratio), median(k.extra_us), median(n.bare),
                median(n.ours), median(n.ratio));
  }
  std::printf(
      "ours +us: what one request of ours takes longer than a bare one on a kept connection\n"
      "(building it, the network thread's wake-up for the answer and the hand-back to the\n"
      "awaiting thread, reading the BSON answer and, for get, decoding the element)\n\n");
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf(
      "over loopback HTTPS, op/s and ours/bare (medians of %d rounds of %d, each ratio taken\n"
      "within a round); ours keeps its connection open; bare libcurl either keeps one easy\n"
      "handle and its connection (kept), or makes a new connection and TLS handshake for every\n"
      "request (new, as the store did before it kept its connections)\n\n",
      kRounds, kPerRound);
  {
    const schema::AvroSchema s = out_schema();
    std::string elements;
    for (int i = 0; i < 3; ++i) elements += (i ? "," : "") + test::element_json(s, record(i));
    Server server;
    if (!server.start(
            R"({"cookie":"session=abc","api_key":"k","user":"u","streams":{"acme/bench/source":{"elements":[)" +
            elements + R"(]}},"providers":{}})")) {
      std::fprintf(stderr, "the fake platform did not start (run scripts/test-peers first)\n");
      return 1;
    }
    measure_against(
        "against the fake platform (tests/fixtures/fake_platform.py, a Python process)",
        Endpoint{"127.0.0.1:" + server.port, (server.dir / "ca.pem").string(), "session", "abc"});
  }
  {
    ToolServer tool;
    if (!tool.start()) {
      std::fprintf(stderr, "vando-platform did not start\n");
      return 1;
    }
    measure_against("against vando-platform (the platform on this machine, serving a stream file)",
                    tool.endpoint);
  }
  run_local_breakdown();
  return 0;
}
