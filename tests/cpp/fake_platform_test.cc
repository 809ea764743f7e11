// The fake platform server and its harness, seen through a bare libcurl client: the BSON answers
// its configuration describes, the checks it makes of each endpoint, certificates that fail
// verification, and an answer that never comes while other requests are still served.
#include "fake_platform.h"

#include <bson/bson.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vando::test {
namespace {

// One stream of two elements, one whose answers are configured one by one, one service.
constexpr const char* kConfig = R"({
  "cookie": "session=abc", "api_key": "k3y", "user": "acme-weather-forecast",
  "streams": {
    "acme/weather/forecast": {"elements": [
      {"value": {"$binary": {"base64": "AAE=", "subType": "00"}},
       "schema": {"AvroSchema": "int"}},
      {"value": {"$binary": {"base64": "AgM=", "subType": "00"}},
       "schema": {"AvroSchema": "int"}}]},
    "acme/weather/odd": {
      "len": {"status": 200, "bson": {"len": {"$numberInt": "5"}}},
      "get": {"0": {"status": 500, "hex": "fffe"}, "1": {"hang": true}}}},
  "providers": {"acme/weather/forecast": {"status": 200, "text": "{\"name\":\"X\"}"}}})";

// No space after the colon: the server refuses the same operation written with one, as the "spaced
// body" case shows.
constexpr const char* kLen = R"({"Stream":"Len"})";

struct Request {
  std::string path;
  std::vector<std::string> headers;
  // Borrowed, not copied, so the text must outlive the request. An empty text is not null and
  // still makes a POST.
  const char* body = nullptr;  // POST when set, else GET
  std::string user_password;   // Basic authorization when set
  long timeout_ms = 10000;
};

// The usual storage request: POST with the session cookie and a JSON body.
Request storage(std::string stream, const char* body) {
  return {"/storage/" + stream, {"cookie: session=abc", "content-type: application/json"}, body};
}

struct Reply {
  CURLcode code = CURLE_OK;
  // Stays 0 when no response arrived, for instance after a failed handshake.
  long status = 0;
  std::string body;
};

// libcurl may deliver one body in several pieces, so each is appended. Returning a count other
// than size * n would make libcurl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// An easy handle for `request` with verification on and the server's CA as the only trust.
struct Transfer {
  // libcurl keeps pointers to the header list and to reply.body, not copies, so a Transfer must
  // stay where it was built until its handle is cleaned up. Strings such as the URL and the CA
  // path are copied by libcurl, which is why the temporary from ca_file() will do.
  Transfer(const FakePlatform& platform, const Request& request) : easy(curl_easy_init()) {
    for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    url = "https://" + platform.address() + request.path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, platform.ca_file().c_str());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The empty text turns proxies off, including one named by the environment, so requests reach
    // the local server directly.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
    // Setting post fields also turns the request into a POST; without a body the handle stays at
    // its default, GET. libcurl measures the text with strlen here, so a body must not contain a
    // zero byte.
    if (request.body) curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body);
    if (!request.user_password.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(easy, CURLOPT_USERPWD, request.user_password.c_str());
    }
  }
  ~Transfer() {
    // The handle goes first, as it still refers to the header list.
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Reply finish(CURLcode code) {
    reply.code = code;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }

  CURL* easy;
  curl_slist* headers = nullptr;
  std::string url;
  Reply reply;
};

Reply perform(const FakePlatform& platform, const Request& request) {
  Transfer t(platform, request);
  return t.finish(curl_easy_perform(t.easy));
}

// Reads the reply's body as a BSON document into `doc`, which borrows it; false when the body is
// not one.
bool read_document(const Reply& reply, bson_t* doc) {
  // Nothing is copied: doc is usable only while reply.body lives unchanged. The length field at
  // the start of the data must agree with the size given, so a cut-off body is refused.
  return bson_init_static(doc, reinterpret_cast<const std::uint8_t*>(reply.body.data()),
                          reply.body.size());
}

TEST(FakePlatform, AnswersStreamOperationsWithTheConfiguredBson) {
  std::unique_ptr<FakePlatform> platform = FakePlatform::start(kConfig);
  ASSERT_NE(platform, nullptr);

  Reply len = perform(*platform, storage("acme/weather/forecast", kLen));
  ASSERT_EQ(len.code, CURLE_OK);
  EXPECT_EQ(len.status, 200);
  bson_t doc;
  bson_iter_t it;
  ASSERT_TRUE(read_document(len, &doc));
  ASSERT_TRUE(bson_iter_init_find(&it, &doc, "len"));
  ASSERT_TRUE(BSON_ITER_HOLDS_INT64(&it));
  // The configuration gives this stream no "len" of its own; the answer is the number of its
  // elements, two.
  EXPECT_EQ(bson_iter_int64(&it), 2);

  Reply get =
      perform(*platform, storage("acme/weather/forecast", R"({"Stream":{"Get":{"index":1}}})"));
  ASSERT_EQ(get.code, CURLE_OK);
  EXPECT_EQ(get.status, 200);
  ASSERT_TRUE(read_document(get, &doc));
  EXPECT_EQ(bson_count_keys(&doc), 2u);
  ASSERT_TRUE(bson_iter_init_find(&it, &doc, "value"));
  ASSERT_TRUE(BSON_ITER_HOLDS_BINARY(&it));
  bson_subtype_t subtype;
  std::uint32_t size = 0;
  const std::uint8_t* bytes = nullptr;
  bson_iter_binary(&it, &subtype, &size, &bytes);
  EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY);
  // Indexes start at 0, so index 1 is the second and last element. The size is passed because the
  // bytes are not a zero-terminated text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), "\x02\x03");
  bson_iter_t schema;
  ASSERT_TRUE(bson_iter_init_find(&it, &doc, "schema"));
  ASSERT_TRUE(BSON_ITER_HOLDS_DOCUMENT(&it));
  ASSERT_TRUE(bson_iter_recurse(&it, &schema) && bson_iter_find(&schema, "AvroSchema"));
  EXPECT_STREQ(bson_iter_utf8(&schema, nullptr), "int");

  // Past the end: the empty document. The largest index still passes the body check.
  Reply past = perform(*platform, storage("acme/weather/forecast",
                                          R"({"Stream":{"Get":{"index":18446744073709551615}}})"));
  EXPECT_EQ(past.status, 200);
  ASSERT_TRUE(read_document(past, &doc));
  EXPECT_EQ(bson_count_keys(&doc), 0u);

  // A configured answer keeps the Extended JSON types: {"$numberInt": "5"} is an int32.
  Reply odd = perform(*platform, storage("acme/weather/odd", kLen));
  ASSERT_TRUE(read_document(odd, &doc));
  ASSERT_TRUE(bson_iter_init_find(&it, &doc, "len"));
  EXPECT_TRUE(BSON_ITER_HOLDS_INT32(&it));
  EXPECT_EQ(bson_iter_int32(&it), 5);

  const std::vector<std::string> requests = platform->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[0].find(R"("method": "POST", "path": "/storage/acme/weather/forecast")"),
            std::string::npos)
      << requests[0];
  EXPECT_NE(requests[1].find(R"("body": "{\"Stream\":{\"Get\":{\"index\":1}}}")"),
            std::string::npos)
      << requests[1];
  EXPECT_NE(requests[1].find(R"("cookie": "<redacted>")"), std::string::npos) << requests[1];
}

TEST(FakePlatform, ChecksEachEndpointsRequests) {
  std::unique_ptr<FakePlatform> platform = FakePlatform::start(kConfig);
  ASSERT_NE(platform, nullptr);
  // Storage requests of the forecast stream with these headers and body (GET when none).
  const auto forecast = [](std::vector<std::string> headers, const char* body) {
    return Request{"/storage/acme/weather/forecast", std::move(headers), body};
  };
  // An empty user_password leaves out the authorization header altogether, which the "no
  // credentials" case relies on.
  const auto provider = [](std::string service, std::string user_password) {
    return Request{"/storage-provider/acme/weather/" + service, {}, nullptr, user_password};
  };
  const std::string cookie = "cookie: session=abc", json = "content-type: application/json";
  // This index is 2^64, one more than the largest unsigned 64-bit value, which the server accepts.
  // It is a named string because the case keeps only a pointer to its text.
  const std::string too_big = R"({"Stream":{"Get":{"index":18446744073709551616}}})";
  struct Case {
    const char* name;
    Request request;
    long status;
    std::string body;
  };
  // The "GET on storage" case also lacks a content type, yet the answer must name the method. The
  // raw error body, bytes ff and fe, is not valid UTF-8 and must arrive unchanged.
  const Case cases[] = {
      {"bad cookie", forecast({"cookie: session=abd", json}, kLen), 400,
       "fake platform: the cookie header is not the session cookie"},
      {"no cookie", forecast({json}, kLen), 400, "fake platform: no cookie header"},
      {"other content type", forecast({cookie, "content-type: text/plain"}, kLen), 400,
       R"(fake platform: content-type is "text/plain", expected "application/json")"},
      {"authorization on storage", forecast({cookie, json, "authorization: Basic eDp5"}, kLen), 400,
       "fake platform: storage endpoint got an authorization header"},
      {"spaced body", forecast({cookie, json}, R"({"Stream": "Len"})"), 400,
       R"(fake platform: bad operation body "{\"Stream\": \"Len\"}")"},
      {"index past u64", forecast({cookie, json}, too_big.c_str()), 400,
       R"(fake platform: bad operation body )"
       R"("{\"Stream\":{\"Get\":{\"index\":18446744073709551616}}}")"},
      {"GET on storage", forecast({cookie}, nullptr), 400,
       "fake platform: storage endpoint expects POST, got GET"},
      {"unknown stream", storage("acme/weather/none", kLen), 404, "no such stream"},
      {"raw error body", storage("acme/weather/odd", R"({"Stream":{"Get":{"index":0}}})"), 500,
       "\xff\xfe"},
      {"provider", provider("forecast", "acme-weather-forecast:k3y"), 200, R"({"name":"X"})"},
      {"provider, wrong key", provider("forecast", "acme-weather-forecast:k3"), 401,
       "fake platform: bad credentials"},
      {"provider, wrong user", provider("forecast", "acme-weather-other:k3y"), 401,
       "fake platform: bad credentials"},
      {"provider, no credentials", provider("forecast", ""), 401, "fake platform: bad credentials"},
      {"provider, cookie",
       Request{"/storage-provider/acme/weather/forecast",
               {cookie},
               nullptr,
               "acme-weather-forecast:k3y"},
       400, "fake platform: provider endpoint got a cookie header"},
      {"unknown service", provider("none", "acme-weather-forecast:k3y"), 404, "no such service"},
      {"unknown path", Request{"/storage/acme/weather", {cookie, json}, kLen}, 400,
       R"(fake platform: unknown path "/storage/acme/weather")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = perform(*platform, c.request);
    // An HTTP error status is not a transfer failure: with CURLOPT_FAILONERROR unset, libcurl
    // gives CURLE_OK for a 400 too, so the status is compared on its own.
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Refused requests are recorded too, so the count equals the number of cases.
  EXPECT_EQ(platform->requests().size(), std::size(cases));
}

TEST(FakePlatform, CertificatesOtherThanGoodFailVerification) {
  for (const char* mode : {"untrusted", "wrong-host", "expired"}) {
    SCOPED_TRACE(mode);
    // The mode is fixed when the server starts, so each one gets a server of its own, stopped at
    // the end of the loop pass.
    std::unique_ptr<FakePlatform> platform = FakePlatform::start(kConfig, mode);
    ASSERT_NE(platform, nullptr);
    Reply reply = perform(*platform, storage("acme/weather/forecast", kLen));
    EXPECT_EQ(reply.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(reply.code);
    EXPECT_TRUE(platform->requests().empty());
  }
}

TEST(FakePlatform, HangingAnswerTimesOutWhileOtherRequestsAreServed) {
  std::unique_ptr<FakePlatform> platform = FakePlatform::start(kConfig);
  ASSERT_NE(platform, nullptr);
  Request hang = storage("acme/weather/odd", R"({"Stream":{"Get":{"index":1}}})");
  // Short, because this request is meant to run into its limit: index 1 of the odd stream is
  // configured to hang.
  hang.timeout_ms = 300;
  Reply alone = perform(*platform, hang);
  EXPECT_EQ(alone.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(alone.code);

  // Again, and while the server holds that request, another one is answered.
  hang.timeout_ms = 10000;
  Transfer held(*platform, hang);
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, held.easy);
  int running = 1;
  // The request made alone is already the first log line, so a second one shows that the held
  // request has reached the server. If it never does, the 10 s limit ends the transfer, running
  // drops to 0 and the loop stops.
  while (running > 0 && platform->requests().size() < 2) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  Reply len = perform(*platform, storage("acme/weather/forecast", kLen));
  EXPECT_EQ(len.status, 200);
  // Takes in whatever arrived for the held request in the meantime; without this step running
  // would be a stale value.
  curl_multi_perform(multi, &running);
  EXPECT_EQ(running, 1) << "the held request got an answer";
  // The easy handle leaves the multi handle before either is cleaned up; held frees its own in its
  // destructor.
  curl_multi_remove_handle(multi, held.easy);
  curl_multi_cleanup(multi);
  // The timed-out request, the held one and the answered one make 3.
  EXPECT_EQ(platform->requests().size(), 3u);
}

}  // namespace
}  // namespace vando::test
