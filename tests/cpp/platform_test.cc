// The platform API store against a real HTTPS server on 127.0.0.1 (the fake platform of
// tests/fixtures), with a CA made for the test: the request bodies and headers, the reading of
// answers of every shape, the refusal of certificates that do not verify, secrets kept out of
// error texts, and cancelling a request that never gets an answer.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "platform_elements.h"
#include "stream_test_support.h"
#include "vando/format/json_reader.h"
#include "vando/format/json_writer.h"
#include "vando/ir/ir.h"
#include "vando/platform/http_status.h"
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
std::string element(const storage::AvroSchema& schema, const AvroValue& value) {
  std::string json = element_json(schema, value);
  EXPECT_FALSE(json.empty());
  return json;
}

std::string config(std::string streams) {
  return R"({"cookie":"session=abc","api_key":"k3y","user":"acme-weather-reader","streams":{)" +
         streams + R"(},"providers":{}})";
}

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
    server_ = FakePlatform::start(
        config(R"("acme/weather/forecast":{"elements":[)" + elements + "]}," + odd_streams()));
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

  storage::AvroSchema schema_ = schema(kOutputSchema);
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
  // One answered request first: libcurl is loaded on the first request, and whatever threads a
  // process makes once for good (the pool `run` uses, a sanitizer's own) are counted before.
  (void)run(stream("odd", "case0").len());
  const std::size_t requests_before = server_->requests().size();
  // The first request's own thread ends just after it answered: the fewest seen over a while.
  std::size_t threads_before = thread_count();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    threads_before = std::min(threads_before, thread_count());
  }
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
