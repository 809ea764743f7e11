// The platform API store against a real HTTPS server on 127.0.0.1 (the fake platform of
// tests/fixtures), with a CA made for the test: the request bodies and headers, the reading of
// answers of every shape, the refusal of certificates that do not verify, secrets kept out of
// error texts, cancelling a request that never gets an answer, connections kept open and
// replaced, and a server that misbehaves.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "platform_elements.h"
#include "stream_test_support.h"
#include "vando/async/thread_pool.h"
#include "vando/format/json_reader.h"
#include "vando/format/json_writer.h"
#include "vando/ir/ir.h"
#include "vando/platform/http_status.h"
#include "vando/platform/https.h"
#include "vando/platform/operation.h"
#include "vando/platform/provider.h"
#include "vando/platform/request_error.h"
#include "vando/providers/storage_providers.h"
#include "vando/schema/record_conversion.h"
#include "vando/storage/typed_stream.h"

namespace vando::test {
namespace {

using avro::AvroValue;
using platform::PlatformAPIStorageProvider;
using platform::PlatformAPIStream;
using storage::DynamicStorageProvider;

constexpr std::string_view kOutputSchema =
    R"({"type":"record","name":"vando.test.Out","fields":[{"name":"n","type":"long"}]})";

types::FullyQualifiedName fqn(std::string_view client, std::string_view project,
                              std::string_view service) {
  return {*types::ClientName::try_from(client), *types::ProjectName::try_from(project),
          *types::ServiceName::try_from(service)};
}

AvroValue out(std::int64_t n) { return AvroValue::record({{"n", AvroValue::long_(n)}}); }

// One stored element as the server's configuration gives it.
std::string element(const schema::AvroSchema& schema, const AvroValue& value) {
  std::string json = element_json(schema, value);
  EXPECT_FALSE(json.empty());
  return json;
}

std::string config(std::string streams, std::string_view connection = "keep-alive") {
  return R"({"cookie":"session=abc","api_key":"k3y","user":"acme-weather-reader","streams":{)" +
         streams + R"(},"providers":{},"connection":")" + std::string(connection) + "\"}";
}

// A stream whose Len is answered with `n`.
std::string len_stream(std::string_view name, int n) {
  return "\"acme/w/" + std::string(name) +
         R"(":{"len":{"status":200,"bson":{"len":{"$numberLong":")" + std::to_string(n) + "\"}}}}";
}

// Points the platform variables at `server`, trusting its own CA.
void use(ScopedEnv& env, const FakePlatform& server) {
  env.set("VANDO_PLATFORM_API_ADDRESS", server.address())
      .set("VANDO_PLATFORM_API_CA_FILE", server.ca_file())
      .set("VANDO_SESSION_ID_COOKIE_NAME", "session")
      .set("VANDO_SESSION_ID_COOKIE_VALUE", "abc");
}

// The length of stream acme/w/<name>, or its error text.
std::string len_of(std::string_view name) {
  auto n = run(PlatformAPIStream(fqn("acme", "w", name)).len());
  return n ? std::to_string(*n) : n.error().to_string();
}

// How many of the server's requests went to stream acme/w/<name>.
std::size_t requests_to(const FakePlatform& server, std::string_view name) {
  const std::string path = R"("path": "/storage/acme/w/)" + std::string(name) + "\"";
  const std::vector<std::string> requests = server.requests();
  return std::count_if(requests.begin(), requests.end(),
                       [&](const std::string& r) { return r.find(path) != std::string::npos; });
}

// Lowers the longest answer the client reads, for a scope.
struct ScopedAnswerLimit {
  explicit ScopedAnswerLimit(std::uint64_t bytes) { platform::set_answer_limit_for_testing(bytes); }
  ~ScopedAnswerLimit() { platform::set_answer_limit_for_testing(0); }
};

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(PlatformOperation, RequestBodies) {
  struct Case {
    platform::Operation operation;
    std::string json;
  };
  for (const Case& c : {Case{platform::Operation::len(), R"({"Stream":"Len"})"},
                        Case{platform::Operation::get(3), R"({"Stream":{"Get":{"index":3}}})"},
                        Case{platform::Operation::get(UINT64_MAX),
                             R"({"Stream":{"Get":{"index":18446744073709551615}}})"}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(*platform::operation_json(c.operation), c.json);
  }
}

TEST(PlatformStatus, TextsNameTheStandardPhrase) {
  EXPECT_EQ(platform::status_text(404), "404 Not Found");
  EXPECT_EQ(platform::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(platform::status_text(302), "302 Found");
  EXPECT_EQ(platform::status_text(599), "599");
}

TEST(PlatformProvider, DescriptionShapesAndStreams) {
  const std::string json =
      R"({"name":"PlatformAPIStorageProvider","data":{"service":{"client":"acme","project":"weather","service":"forecast"}}})";
  std::optional<DynamicStorageProvider> provider;
  ASSERT_TRUE(format::with_json_deserializer(
      std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
      [&](serde::Deserializer& d) -> Result<void> {
        provider.emplace(VANDO_TRY(providers::storage_providers().read_description(d)));
        return {};
      }));
  const auto* p = provider->downcast<PlatformAPIStorageProvider>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->service, fqn("acme", "weather", "forecast"));
  std::vector<std::uint8_t> written;
  ASSERT_TRUE(format::write_json(serde::SerRef(*provider), false, written));
  EXPECT_EQ(std::string(written.begin(), written.end()), json);

  // No owned stream; a stream per call, each with its own cursor at 0. No request is made.
  EXPECT_EQ(*run(p->try_provide_owned_stream()), nullptr);
  auto a = run(p->try_provide_stream());
  auto b = run(p->try_provide_stream());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(run((*a)->seek(1000)));
  EXPECT_EQ(run((*a)->index()), 1000u);
  EXPECT_EQ(run((*b)->index()), 0u);
}

class PlatformStream : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string elements;
    for (int i = 0; i < 3; ++i) elements += (i ? "," : "") + element(schema_, out(10 + i));
    // Elements under two schemas, the first one coming back after the second.
    const std::string mixed =
        element(schema_, out(1)) + "," + element(other_, other(2)) + "," + element(schema_, out(3));
    server_ = FakePlatform::start(config(R"("acme/weather/forecast":{"elements":[)" + elements +
                                         R"(]},"acme/weather/mixed":{"elements":[)" + mixed +
                                         "]}," + odd_streams()));
    ASSERT_NE(server_, nullptr);
    env_.set("VANDO_PLATFORM_API_ADDRESS", server_->address())
        .set("VANDO_PLATFORM_API_CA_FILE", server_->ca_file())
        .set("VANDO_SESSION_ID_COOKIE_NAME", "session")
        .set("VANDO_SESSION_ID_COOKIE_VALUE", "abc");
  }

  // The answers of unusual shapes, one service each: case0, case1, ...
  struct Odd {
    std::string op;  // "len" or "get"
    std::string answer;
    std::string expected;  // the error text, or "= <value>" for a length
  };
  static const std::vector<Odd>& odd() {
    static const std::vector<Odd> cases = {
        {"len", R"({"status":200,"bson":{"len":{"$numberInt":"5"}}})",
         "'len' expects Int64 BSON response, received Int32"},
        {"len", R"({"status":200,"bson":{"length":{"$numberLong":"5"}}})",
         "'len' expects BSON response to contain 'len' field"},
        {"len", R"({"status":200,"bson":{"len":"5"}})",
         "'len' expects Int64 BSON response, received String"},
        {"len", R"({"status":200,"bson":{"len":{"$numberLong":"-1"}}})",
         "'len' expects a length of 0 or more, received -1"},
        {"len", R"({"status":200,"bson":{"other":true,"len":{"$numberLong":"3"}}})", "= 3"},
        {"len", R"({"status":302,"bson":{"len":{"$numberLong":"7"}}})", "= 7"},
        {"len", R"({"status":404,"text":"no such stream"})",
         "storage request to VANDO platform failed (with 404 Not Found): no such stream"},
        {"len", R"({"status":500,"hex":"fffe"})",
         "failed to decode error response as UTF-8: invalid UTF-8 after the first 0 bytes"},
        {"len", R"({"status":200,"hex":"6e6f742062736f6e"})",
         "failed to deserialise BSON response: "},
        {"get", R"({"status":200,"bson":{"value":1,"schema":2,"extra":3}})",
         "expected document response with 2 entries, received 3"},
        {"get", R"({"status":200,"bson":{"value":1,"other":2}})",
         "expected document response with 'value' and 'schema' entries, 'schema' is missing"},
        {"get", R"({"status":200,"bson":{"x":1,"y":2}})",
         "expected document response with 'value' and 'schema' entries, 'value' is missing, "
         "'schema' is missing"},
    };
    return cases;
  }
  static std::string odd_streams() {
    std::string streams;
    for (std::size_t i = 0; i < odd().size(); ++i) {
      streams += (i ? "," : "") + ("\"acme/odd/case" + std::to_string(i) + "\":{\"" + odd()[i].op +
                                   "\":" + odd()[i].answer + "}");
    }
    return streams + R"(,"acme/odd/hang":{"len":{"hang":true},"get":{"hang":true}})";
  }

  PlatformAPIStream stream(std::string_view project, std::string_view service) {
    return PlatformAPIStream(fqn("acme", project, service));
  }

  static AvroValue other(std::int64_t n) {
    return AvroValue::record({{"s", AvroValue::string(std::to_string(n))}});
  }

  schema::AvroSchema schema_ = schema(kOutputSchema);
  schema::AvroSchema other_ = schema(
      R"({"type":"record","name":"vando.test.Other","fields":[{"name":"s","type":"string"}]})");
  std::unique_ptr<FakePlatform> server_;
  ScopedEnv env_;
};

TEST_F(PlatformStream, ReadsLengthElementsAndMovesTheCursorOnlyOverElements) {
  auto provider =
      DynamicStorageProvider::of(PlatformAPIStorageProvider(fqn("acme", "weather", "forecast")));
  auto typed = run(provider.try_provide_stream<AvroValue>(schema_));
  ASSERT_TRUE(typed && *typed) << error_text(typed);
  storage::Stream<AvroValue>& s = **typed;
  EXPECT_EQ(*run(s.len()), 3u);
  EXPECT_EQ(*run(s.get(2)), out(12));
  EXPECT_EQ(*run(s.get(3)), std::nullopt);
  EXPECT_EQ(run(s.index()), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*run(s.next()), out(10 + i));
  EXPECT_EQ(*run(s.next()), std::nullopt);
  EXPECT_EQ(run(s.index()), 3u);
  ASSERT_TRUE(run(s.seek(1000)));
  EXPECT_EQ(run(s.index()), 1000u);
  EXPECT_EQ(*run(s.next()), std::nullopt);
  EXPECT_EQ(run(s.index()), 1000u);

  // The exact bodies went out (the server itself refuses a wrong cookie, content type or body).
  const std::vector<std::string> requests = server_->requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_NE(requests[0].find(R"("body": "{\"Stream\":\"Len\"}")"), std::string::npos)
      << requests[0];
  EXPECT_NE(requests[1].find(R"("body": "{\"Stream\":{\"Get\":{\"index\":2}}}")"),
            std::string::npos)
      << requests[1];
  EXPECT_NE(requests[1].find(R"("path": "/storage/acme/weather/forecast")"), std::string::npos);
  EXPECT_EQ(requests[1].find("authorization"), std::string::npos);
}

TEST_F(PlatformStream, EachElementDecodesUnderTheSchemaItCameWith) {
  // A schema read once serves the elements that come with it again, and only those; in any order
  // of reads, and for decoders that expect a schema and those that do not.
  PlatformAPIStream s = stream("weather", "mixed");
  storage::AvroDecoder as_stored;
  storage::AvroDecoder as_out(&schema_);
  const std::vector<AvroValue> values = {out(1), other(2), out(3)};
  const std::vector<const schema::AvroSchema*> schemas = {&schema_, &other_, &schema_};
  for (std::size_t i : {0u, 1u, 2u, 1u, 0u, 2u}) {
    SCOPED_TRACE(i);
    auto got = run(s.get(i, as_stored));
    ASSERT_TRUE(got && *got) << error_text(got);
    auto pair = storage::DeserialisedValueAndSchema::downcast(std::move(**got));
    EXPECT_EQ(*pair.schema, *schemas[i]);
    EXPECT_EQ(pair.value, values[i]);
    auto resolved = run(s.get(i, as_out));
    if (i == 1) {
      // Resolved against a record of another name: the decoder's error, every time.
      EXPECT_TRUE(error_text(resolved).starts_with("failed to deserialise value"))
          << error_text(resolved);
    } else {
      ASSERT_TRUE(resolved && *resolved) << error_text(resolved);
      EXPECT_EQ(storage::DeserialisedValueAndSchema::downcast(std::move(**resolved)).value,
                values[i]);
    }
  }
}

TEST_F(PlatformStream, AnswersOfEveryShape) {
  storage::AvroDecoder decoder(&schema_);
  for (std::size_t i = 0; i < odd().size(); ++i) {
    const Odd& c = odd()[i];
    SCOPED_TRACE(c.answer);
    PlatformAPIStream s = stream("odd", "case" + std::to_string(i));
    if (c.op == "len") {
      auto n = run(s.len());
      if (c.expected.starts_with("= ")) {
        ASSERT_TRUE(n) << error_text(n);
        EXPECT_EQ(std::to_string(*n), c.expected.substr(2));
      } else {
        EXPECT_TRUE(error_text(n).starts_with(c.expected)) << error_text(n);
      }
    } else {
      auto got = run(s.get(0, decoder));
      EXPECT_EQ(error_text(got), c.expected);
      auto next = run(s.next(decoder));
      EXPECT_EQ(error_text(next), c.expected);
      EXPECT_EQ(run(s.index()), 0u);
    }
  }
}

TEST_F(PlatformStream, EnvironmentFailuresMakeNoRequest) {
  struct Case {
    const char* unset;
    std::string text;
  };
  for (const Case& c :
       {Case{"VANDO_PLATFORM_API_ADDRESS",
             "failed to get environment variable 'VANDO_PLATFORM_API_ADDRESS': environment "
             "variable not found"},
        Case{"VANDO_SESSION_ID_COOKIE_NAME",
             "failed to get environment variable 'VANDO_SESSION_ID_COOKIE_NAME': environment "
             "variable not found"},
        Case{"VANDO_SESSION_ID_COOKIE_VALUE",
             "failed to get environment variable 'VANDO_SESSION_ID_COOKIE_VALUE': environment "
             "variable not found"}}) {
    SCOPED_TRACE(c.unset);
    ScopedEnv env;
    env.unset(c.unset);
    auto n = run(stream("weather", "forecast").len());
    EXPECT_EQ(error_text(n), c.text);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().is<platform::RequestError>());
  }
  EXPECT_TRUE(server_->requests().empty());
}

// A request whose awaiting is cancelled ends at once, and leaves no thread behind.
TEST_F(PlatformStream, CancellingAnUnansweredRequestEndsItPromptly) {
  // One answered request first: libcurl is loaded and the network thread started by the first
  // request, and whatever threads a process makes once for good (the pool `run` uses, a
  // sanitizer's own) are counted before.
  (void)run(stream("odd", "case0").len());
  const std::size_t requests_before = server_->requests().size();
  const std::size_t threads_before = thread_count();
  PlatformAPIStream s = stream("odd", "hang");
  asio::io_context context;
  asio::cancellation_signal cancel;
  std::optional<Result<std::uint64_t>> outcome;
  asio::co_spawn(
      context, s.len(),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<std::uint64_t> r) {
        outcome.emplace(std::move(r));
      }));
  // Cancel once the server has the request.
  asio::steady_timer poll(context);
  std::chrono::steady_clock::time_point cancelled_at;
  std::function<void()> wait_for_request = [&] {
    poll.expires_after(std::chrono::milliseconds(5));
    poll.async_wait([&](std::error_code) {
      if (server_->requests().size() == requests_before) return wait_for_request();
      cancelled_at = std::chrono::steady_clock::now();
      cancel.emit(asio::cancellation_type::terminal);
    });
  };
  wait_for_request();
  context.run();
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(error_text(*outcome), "failed to send request: request cancelled");
  EXPECT_LT(took, std::chrono::milliseconds(500));
  for (int i = 0; i < 100 && thread_count() > threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(thread_count(), threads_before);
}

// Cancelling one request ends that one only: another one under way goes on.
TEST_F(PlatformStream, CancellingOneRequestLeavesTheOthersRunning) {
  PlatformAPIStream first = stream("odd", "hang"), second = stream("odd", "hang");
  asio::io_context context;
  asio::cancellation_signal cancel_first, cancel_second;
  std::optional<Result<std::uint64_t>> first_outcome, second_outcome;
  const auto spawn = [&](PlatformAPIStream& s, asio::cancellation_signal& cancel,
                         std::optional<Result<std::uint64_t>>& outcome) {
    asio::co_spawn(context, s.len(),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&outcome](std::exception_ptr, Result<std::uint64_t> r) {
                         outcome.emplace(std::move(r));
                       }));
  };
  spawn(first, cancel_first, first_outcome);
  spawn(second, cancel_second, second_outcome);
  asio::steady_timer poll(context);
  std::function<void()> wait_for_both = [&] {
    poll.expires_after(std::chrono::milliseconds(5));
    poll.async_wait([&](std::error_code) {
      if (server_->requests().size() < 2) return wait_for_both();
      cancel_first.emit(asio::cancellation_type::terminal);
    });
  };
  wait_for_both();
  while (!first_outcome && context.run_one() > 0) {
  }
  context.poll();  // whatever else is ready by now
  ASSERT_TRUE(first_outcome.has_value());
  EXPECT_EQ(error_text(*first_outcome), "failed to send request: request cancelled");
  EXPECT_FALSE(second_outcome.has_value()) << error_text(*second_outcome);

  cancel_second.emit(asio::cancellation_type::terminal);
  context.run();
  ASSERT_TRUE(second_outcome.has_value());
  EXPECT_EQ(error_text(*second_outcome), "failed to send request: request cancelled");
  // And the client goes on serving requests.
  EXPECT_EQ(*run(stream("weather", "forecast").len()), 3u);
}

// Requests started together from several threads, on connections of their own or handed to the
// network thread while another thread uses the client, each get their own answer.
TEST_F(PlatformStream, ConcurrentRequestsEachGetTheirOwnAnswer) {
  auto provider =
      DynamicStorageProvider::of(PlatformAPIStorageProvider(fqn("acme", "weather", "forecast")));
  auto typed = run(provider.try_provide_stream<AvroValue>(schema_));
  ASSERT_TRUE(typed && *typed) << error_text(typed);
  storage::Stream<AvroValue>& s = **typed;
  auto pool = async::ThreadPool::start(2);
  ASSERT_TRUE(pool) << error_text(pool);
  constexpr int kRequests = 24;
  std::vector<std::future<Result<std::optional<AvroValue>>>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(asio::co_spawn((*pool)->get_executor(), s.get(i % 4), asio::use_future));
  }
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    Result<std::optional<AvroValue>> got = answers[i].get();
    ASSERT_TRUE(got) << error_text(got);
    EXPECT_EQ(*got, i % 4 == 3 ? std::nullopt : std::optional<AvroValue>(out(10 + i % 4)));
  }
  (*pool)->join();
  EXPECT_EQ(server_->requests().size(), static_cast<std::size_t>(kRequests));
}

// A child made by fork() has no network thread of its parent's: its requests start its own.
TEST_F(PlatformStream, AForkedChildMakesItsOwnRequests) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not let a child of a threaded process start threads";
#endif
  ASSERT_EQ(*run(stream("weather", "forecast").len()), 3u);  // the network thread runs
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    asio::io_context context;
    PlatformAPIStream s = stream("weather", "forecast");
    int status = 1;
    asio::co_spawn(context, s.len(), [&](std::exception_ptr, Result<std::uint64_t> n) {
      status = n && *n == 3 ? 0 : 2;
    });
    context.run();
    _exit(status);
  }
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 1000 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child's request did not end within 10 s";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// Requests share one kept-open connection; a server that closes its connections after each
// answer, saying so or not, costs a new connection per request and nothing else.
TEST(PlatformKeepAlive, ConnectionsAreReusedAndReplacedWhenTheServerClosesThem) {
  struct Case {
    const char* connection;
    std::vector<int> connections;
  };
  for (const Case& c : {Case{"keep-alive", {1, 1, 1, 1}}, Case{"close", {1, 2, 3, 4}},
                        Case{"silent-close", {1, 2, 3, 4}}}) {
    SCOPED_TRACE(c.connection);
    auto server = FakePlatform::start(config(len_stream("s", 3), c.connection));
    ASSERT_NE(server, nullptr);
    ScopedEnv env;
    use(env, *server);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(len_of("s"), "3");
    EXPECT_EQ(server->connections(), c.connections);
  }
}

// A request sent on a kept-open connection that the server closes without answering is sent
// again, once, on a new connection.
TEST(PlatformKeepAlive, ARequestLostWithItsReusedConnectionIsSentAgainOnANewOne) {
  auto server = FakePlatform::start(config(
      len_stream("s", 3) +
      R"(,"acme/w/drop":{"len":{"status":200,"bson":{"len":{"$numberLong":"7"}},"fault":"drop-on-reuse"}})"));
  ASSERT_NE(server, nullptr);
  ScopedEnv env;
  use(env, *server);
  EXPECT_EQ(len_of("s"), "3");
  EXPECT_EQ(len_of("drop"), "7");
  EXPECT_EQ(server->connections(), (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(requests_to(*server, "drop"), 2u);
}

// Another address, or another CA file to trust, is not served by a connection made for the
// first: the requests reach the other server, and a connection verified with one CA is not
// reused by requests that trust another.
TEST(PlatformKeepAlive, AnotherAddressOrTrustGetsAConnectionOfItsOwn) {
  auto a = FakePlatform::start(config(len_stream("s", 3)));
  auto b = FakePlatform::start(config(len_stream("s", 5)));
  ASSERT_TRUE(a && b);
  ScopedEnv env;
  use(env, *a);
  EXPECT_EQ(len_of("s"), "3");
  {
    ScopedEnv to_b;
    use(to_b, *b);
    EXPECT_EQ(len_of("s"), "5");
    EXPECT_EQ(len_of("s"), "5");
  }
  EXPECT_EQ(len_of("s"), "3");
  EXPECT_EQ(a->requests().size(), 2u);
  EXPECT_EQ(b->connections(), (std::vector<int>{1, 1}));
  {
    // a's certificate does not chain to b's CA: the open connection to a must not be taken.
    ScopedEnv trust_b;
    trust_b.set("VANDO_PLATFORM_API_CA_FILE", b->ca_file());
    EXPECT_TRUE(len_of("s").starts_with(
        "failed to send request: SSL peer certificate or SSH remote key was not OK"))
        << len_of("s");
  }
  EXPECT_EQ(a->requests().size(), 2u);
  EXPECT_EQ(len_of("s"), "3");
}

// Every way an answer can go wrong ends that request with an error that names it, and nothing
// else: the request is not sent again once part of its answer came, and the next request is
// served. Each faulty answer comes on a connection kept from a good one.
TEST(PlatformFaults, EachMisbehaviourEndsInAClearError) {
  ScopedAnswerLimit limit(4096);
  struct Case {
    const char* name;
    std::string answer;
    std::string expected;  // the error text's beginning, or the length
  };
  const std::vector<Case> cases = {
      {"reset", R"({"status":200,"hex":"00112233445566778899","fault":"reset"})",
       "failed to get response body: Failure when receiving data from the peer (Recv failure: "
       "Connection reset by peer)"},
      {"short", R"({"status":200,"hex":"00112233445566778899","fault":"short"})",
       "failed to get response body: Transferred a partial file (transfer closed with 5 bytes "
       "remaining to read)"},
      {"html", R"({"status":200,"text":"<html>busy</html>","content_type":"text/html"})",
       "failed to deserialise BSON response: "},
      // The content type is not what the answer is judged by: its body is.
      {"labelled",
       R"({"status":200,"bson":{"len":{"$numberLong":"4"}},"content_type":"text/html"})", "4"},
      {"endless", R"({"status":200,"fault":"endless"})",
       "failed to get response body: answer larger than 4096 bytes refused"},
      {"long", R"({"status":200,"hex":")" + std::string(2 * 4097, 'a') + "\"}",
       "failed to get response body: answer larger than 4096 bytes refused"},
      {"longerror", R"({"status":500,"hex":")" + std::string(2 * 5000, 'a') + "\"}",
       "failed to get response body: answer larger than 4096 bytes refused"},
  };
  std::string streams = len_stream("s", 3);
  for (const Case& c : cases) {
    streams += ",\"acme/w/" + std::string(c.name) + R"(":{"len":)" + c.answer + "}";
  }
  auto server = FakePlatform::start(config(streams));
  ASSERT_NE(server, nullptr);
  ScopedEnv env;
  use(env, *server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(len_of("s"), "3");
    const std::string got = len_of(c.name);
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    EXPECT_EQ(requests_to(*server, c.name), 1u);
  }
  EXPECT_EQ(len_of("s"), "3");
}

// Certificates that do not verify end the exchange before any request is read.
TEST(PlatformTls, RefusesCertificatesThatDoNotVerify) {
  for (const char* mode : {"untrusted", "wrong-host", "expired"}) {
    SCOPED_TRACE(mode);
    auto server = FakePlatform::start(config(R"("acme/weather/forecast":{"elements":[]})"), mode);
    ASSERT_NE(server, nullptr);
    ScopedEnv env;
    env.set("VANDO_PLATFORM_API_ADDRESS", server->address())
        .set("VANDO_PLATFORM_API_CA_FILE", server->ca_file())
        .set("VANDO_SESSION_ID_COOKIE_NAME", "session")
        .set("VANDO_SESSION_ID_COOKIE_VALUE", "abc");
    auto n = run(PlatformAPIStream(fqn("acme", "weather", "forecast")).len());
    EXPECT_TRUE(error_text(n).starts_with("failed to send request: ")) << error_text(n);
    EXPECT_TRUE(server->requests().empty());
  }
}

// The session cookie never shows in an error's texts, whatever fails.
TEST(PlatformSecrets, NoErrorTextCarriesTheCookie) {
  const std::string marker = "c00kiemarker7f3a";
  auto server = FakePlatform::start(
      R"({"cookie":"session=)" + marker +
      R"(","api_key":"k","user":"u","streams":{)"
      R"("acme/s/notfound":{"len":{"status":404,"text":"no such stream"}},)"
      R"("acme/s/notbson":{"len":{"status":200,"hex":"0102"}}},"providers":{}})");
  ASSERT_NE(server, nullptr);
  auto untrusted = FakePlatform::start(
      R"({"cookie":"x","api_key":"k","user":"u","streams":{},"providers":{}})", "untrusted");
  ASSERT_NE(untrusted, nullptr);
  for (const auto* target : {server.get(), untrusted.get()}) {
    for (const char* service : {"notfound", "notbson"}) {
      ScopedEnv env;
      env.set("VANDO_PLATFORM_API_ADDRESS", target->address())
          .set("VANDO_PLATFORM_API_CA_FILE", server->ca_file())
          .set("VANDO_SESSION_ID_COOKIE_NAME", "session")
          .set("VANDO_SESSION_ID_COOKIE_VALUE", marker);
      auto n = run(PlatformAPIStream(fqn("acme", "s", service)).len());
      ASSERT_FALSE(n);
      SCOPED_TRACE(n.error().to_string());
      EXPECT_EQ(n.error().to_string().find(marker), std::string::npos);
      EXPECT_EQ(n.error().debug_string().find(marker), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vando::test
