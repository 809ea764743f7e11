#include "vando/platform/https.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "vando/async/reply.h"
#include "vando/platform/curl_library.h"
#include "vando/platform/network_thread.h"
#include "vando/sys/env_var.h"

namespace vando::platform {

void HttpsError::debug(std::string& out) const {
  out.append("HttpsError { stage: ");
  out.append(stage_ == Stage::Client ? "Client" : stage_ == Stage::Send ? "Send" : "Body");
  out.append(", code: ");
  out.append(std::to_string(code_));
  out.append(", message: ");
  debug_quoted(out, message_);
  out.append(" }");
}

namespace {

using Outcome = Result<HttpsResponse, HttpsError>;

// 0: kMaxAnswerBytes.
std::atomic<std::uint64_t> g_answer_limit_for_testing{0};

HttpsError client_error(std::string message, int code = 0) {
  return HttpsError(HttpsError::Stage::Client, code, std::move(message));
}

std::string curl_text(const CurlLibrary& curl, CURLcode code, const char* detail) {
  std::string text = curl.easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    std::string_view d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
    text.append(" (");
    text.append(d);
    text.push_back(')');
  }
  return text;
}

// One exchange: its easy handle and everything the handle points to while the transfer runs
// (the header list, the request body, the error buffer, the body read so far), and the reply
// that the outcome goes to. Made on the awaiting thread, then owned by the network thread.
class HttpsExchange final : public Exchange {
 public:
  HttpsExchange(const CurlLibrary& curl, HttpsRequest request, std::uint64_t limit)
      : curl_(curl), request_(std::move(request)), limit_(limit) {}
  ~HttpsExchange() override { release(); }

  // Sets the easy handle up; `ca_file`: the trusted CA file, or none for the system's bundle.
  Result<void, HttpsError> set_up(const std::optional<std::string>& ca_file);
  void answer_to(async::Reply<Outcome> reply) { reply_ = std::move(reply); }

  CURL* handle() const noexcept override { return easy_; }
  void finish(CURLcode result) override;
  void abandon(std::string why) override;

 private:
  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self);
  bool append(const char* data, std::size_t n);
  HttpsError::Stage stage() const;
  std::string refusal() const {
    return "answer larger than " + std::to_string(limit_) + " bytes refused";
  }
  // Frees the header list and the request (with its secrets).
  void forget_request();
  // Frees the handle too.
  void release();
  // Frees the request, answers, then frees the handle: the awaiting side need not wait for the
  // handle's clean-up, the longest part.
  void answer(Outcome outcome);

  const CurlLibrary& curl_;
  HttpsRequest request_;
  const std::uint64_t limit_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  std::vector<std::uint8_t> body_;
  bool over_limit_ = false;
  bool out_of_memory_ = false;
  async::Reply<Outcome> reply_{nullptr};
};

Result<void, HttpsError> HttpsExchange::set_up(const std::optional<std::string>& ca_file) {
  easy_ = curl_.easy_init();
  if (easy_ == nullptr) return std::unexpected(client_error("couldn't create a libcurl handle"));
  // No "Expect: 100-continue" round trip for bodies.
  request_.headers.emplace_back("Expect:");
  for (const std::string& line : request_.headers) {
    curl_slist* next = curl_.slist_append(headers_, line.c_str());
    if (next == nullptr) return std::unexpected(client_error("out of memory"));
    headers_ = next;
  }

  CURL* h = easy_;
  CURLcode set = CURLE_OK;
  const auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_.easy_setopt(h, option, value);
  };
  opt(CURLOPT_ERRORBUFFER, error_);
  opt(CURLOPT_URL, request_.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) {
    opt(CURLOPT_CAINFO, ca_file->c_str());
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // The trusted certificates are read for every new connection, not kept from an earlier one:
  // a CA file replaced in place is what the next connection is verified with.
  opt(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_HTTPHEADER, headers_);
  opt(CURLOPT_WRITEFUNCTION, &HttpsExchange::on_data);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(this));
  // An answer that declares a longer body is refused before any of it is read.
  opt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit_));
  if (request_.method == HttpsRequest::Method::Post) {
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    opt(CURLOPT_POSTFIELDS, request_.body.c_str());
  } else {
    opt(CURLOPT_HTTPGET, 1L);
  }
  if (request_.basic_auth) {
    opt(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    opt(CURLOPT_USERNAME, request_.basic_auth->user.c_str());
    opt(CURLOPT_PASSWORD, request_.basic_auth->password.c_str());
  }
  if (set != CURLE_OK) return std::unexpected(client_error(curl_text(curl_, set, error_), set));
  return {};
}

std::size_t HttpsExchange::on_data(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t n = size * count;
  // Any other count than `n` fails the transfer with a write error.
  return static_cast<HttpsExchange*>(self)->append(data, n) ? n : 0;
}

bool HttpsExchange::append(const char* data, std::size_t n) {
  if (n > limit_ - body_.size()) {
    over_limit_ = true;
    return false;
  }
  try {
    const std::size_t needed = body_.size() + n;
    if (needed > body_.capacity()) {
      // Grows as a vector does, but never past the limit.
      const std::uint64_t grown = std::max<std::uint64_t>(needed, 2 * body_.capacity());
      body_.reserve(static_cast<std::size_t>(std::min(grown, limit_)));
    }
    body_.insert(body_.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    out_of_memory_ = true;
    return false;
  }
  return true;
}

HttpsError::Stage HttpsExchange::stage() const {
  long status = 0;
  if (easy_ != nullptr) curl_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  // A failure after the status arrived happened while reading the body.
  return status > 0 ? HttpsError::Stage::Body : HttpsError::Stage::Send;
}

void HttpsExchange::finish(CURLcode result) {
  if (over_limit_ || result == CURLE_FILESIZE_EXCEEDED) {
    return answer(std::unexpected(HttpsError(HttpsError::Stage::Body, result, refusal())));
  }
  if (out_of_memory_) {
    return answer(std::unexpected(HttpsError(HttpsError::Stage::Body, result, "out of memory")));
  }
  if (result != CURLE_OK) {
    return answer(std::unexpected(HttpsError(stage(), result, curl_text(curl_, result, error_))));
  }
  HttpsResponse response;
  curl_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body_);
  answer(std::move(response));
}

void HttpsExchange::abandon(std::string why) {
  answer(std::unexpected(HttpsError(stage(), 0, std::move(why))));
}

void HttpsExchange::forget_request() {
  curl_.slist_free_all(headers_);
  headers_ = nullptr;
  request_ = {};
}

void HttpsExchange::release() {
  if (easy_ != nullptr) curl_.easy_cleanup(easy_);
  easy_ = nullptr;
  forget_request();
}

void HttpsExchange::answer(Outcome outcome) {
  // The handle, out of the multi handle, still points to the list and the body: it is not used
  // again.
  forget_request();
  reply_.send(std::move(outcome));
  release();
}

}  // namespace

void set_answer_limit_for_testing(std::uint64_t bytes) noexcept {
  g_answer_limit_for_testing.store(bytes, std::memory_order_relaxed);
}

asio::awaitable<Result<HttpsResponse, HttpsError>> send_https(HttpsRequest request) {
  std::string why;
  NetworkThread* network = NetworkThread::get(why);
  if (network == nullptr) co_return std::unexpected(client_error(std::move(why)));
  Result<std::string, sys::EnvVarError> ca_file = sys::env_var("VANDO_PLATFORM_API_CA_FILE");
  if (!ca_file && std::holds_alternative<sys::EnvVarError::NotUnicode>(ca_file.error().kind())) {
    std::string text = "couldn't read VANDO_PLATFORM_API_CA_FILE: ";
    ca_file.error().display(text);
    co_return std::unexpected(client_error(std::move(text)));
  }
  const std::uint64_t limit = g_answer_limit_for_testing.load(std::memory_order_relaxed);
  auto exchange = std::make_unique<HttpsExchange>(network->curl(), std::move(request),
                                                  limit != 0 ? limit : kMaxAnswerBytes);
  Result<void, HttpsError> set_up =
      exchange->set_up(ca_file ? std::optional<std::string>(std::move(*ca_file)) : std::nullopt);
  if (!set_up) co_return std::unexpected(std::move(set_up).error());

  std::shared_ptr<Cancellation> cancellation = network->cancellation();
  auto start = [&exchange, network, cancellation](async::Reply<Outcome> reply) {
    exchange->answer_to(std::move(reply));
    network->start(std::move(exchange), cancellation);
  };
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries
  // twice.
  auto answer = async::receive_cancellable_reply<Outcome>(cancellation, std::move(start));
  std::optional<Outcome> outcome = co_await std::move(answer);
  if (!outcome) {
    co_return std::unexpected(client_error("the network thread ended the request unanswered"));
  }
  co_return std::move(*outcome);
}

}  // namespace vando::platform
