#include "vando/platform/https.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "vando/async/reply.h"
#include "vando/platform/curl_library.h"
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

// What the transfer's thread and a cancelling thread share.
class Transfer {
 public:
  // Asks the transfer to stop; wakes its thread when it is waiting for the network.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (multi_ != nullptr) curl_->multi_wakeup(multi_);
  }
  // Called by the transfer's thread: whether it was cancelled; `multi` is the handle of `curl`
  // that a cancel wakes from now on (null: none).
  bool watch(const CurlLibrary* curl, CURLM* multi) {
    std::lock_guard lock(mutex_);
    curl_ = curl;
    multi_ = multi;
    return cancelled_;
  }
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  const CurlLibrary* curl_ = nullptr;
  CURLM* multi_ = nullptr;
};

struct Easy {
  explicit Easy(const CurlLibrary& c) : curl(c), handle(c.easy_init()) {}
  ~Easy() {
    if (handle != nullptr) curl.easy_cleanup(handle);
  }
  const CurlLibrary& curl;
  CURL* handle;
};
struct Multi {
  explicit Multi(const CurlLibrary& c) : curl(c), handle(c.multi_init()) {}
  ~Multi() {
    if (handle != nullptr) curl.multi_cleanup(handle);
  }
  const CurlLibrary& curl;
  CURLM* handle;
};
struct HeaderList {
  explicit HeaderList(const CurlLibrary& c) : curl(c) {}
  ~HeaderList() { curl.slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl.slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
  const CurlLibrary& curl;
  curl_slist* list = nullptr;
};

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

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::vector<std::uint8_t>*>(user);
  const std::size_t n = size * count;
  try {
    body->insert(body->end(), data, data + n);
  } catch (const std::bad_alloc&) {
    return 0;  // libcurl fails the transfer with a write error
  }
  return n;
}

// Runs the whole exchange on the calling thread (the transfer's own).
Outcome exchange(const HttpsRequest& request, Transfer& transfer) {
  std::string why;
  const CurlLibrary* loaded = curl_library(why);
  if (loaded == nullptr) return std::unexpected(client_error("couldn't load libcurl: " + why));
  const CurlLibrary& curl = *loaded;
  Easy easy(curl);
  Multi multi(curl);
  if (easy.handle == nullptr || multi.handle == nullptr) {
    return std::unexpected(client_error("couldn't create a libcurl handle"));
  }
  Result<std::string, EnvVarError> ca_file = env_var("VANDO_PLATFORM_API_CA_FILE");
  if (!ca_file && std::holds_alternative<EnvVarError::NotUnicode>(ca_file.error().kind())) {
    std::string text = "couldn't read VANDO_PLATFORM_API_CA_FILE: ";
    ca_file.error().display(text);
    return std::unexpected(client_error(std::move(text)));
  }

  HeaderList headers(curl);
  for (const std::string& line : request.headers) {
    if (!headers.append(line)) return std::unexpected(client_error("out of memory"));
  }
  // No "Expect: 100-continue" round trip for bodies.
  if (!headers.append("Expect:")) return std::unexpected(client_error("out of memory"));

  HttpsResponse response;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.handle;
  CURLcode set = CURLE_OK;
  const auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl.easy_setopt(h, option, value);
  };
  opt(CURLOPT_ERRORBUFFER, error_buffer);
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) {
    opt(CURLOPT_CAINFO, ca_file->c_str());
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  opt(CURLOPT_FRESH_CONNECT, 1L);
  opt(CURLOPT_FORBID_REUSE, 1L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_HTTPHEADER, headers.list);
  opt(CURLOPT_WRITEFUNCTION, &write_body);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&response.body));
  if (request.method == HttpsRequest::Method::Post) {
    opt(CURLOPT_POST, 1L);
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    opt(CURLOPT_POSTFIELDS, request.body.c_str());
  } else {
    opt(CURLOPT_HTTPGET, 1L);
  }
  if (request.basic_auth) {
    opt(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    opt(CURLOPT_USERNAME, request.basic_auth->user.c_str());
    opt(CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }
  if (set != CURLE_OK) {
    return std::unexpected(client_error(curl_text(curl, set, error_buffer), set));
  }

  if (curl.multi_add_handle(multi.handle, h) != CURLM_OK) {
    return std::unexpected(client_error("couldn't start the transfer"));
  }
  const auto stop = [&] {
    transfer.watch(nullptr, nullptr);
    curl.multi_remove_handle(multi.handle, h);
  };
  if (transfer.watch(&curl, multi.handle)) {
    stop();
    return std::unexpected(HttpsError(HttpsError::Stage::Send, 0, "request cancelled"));
  }

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode m = curl.multi_perform(multi.handle, &running);
    if (m == CURLM_OK && running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl.multi_info_read(multi.handle, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    if (m == CURLM_OK) m = curl.multi_poll(multi.handle, nullptr, 0, 1000, nullptr);
    if (m != CURLM_OK) {
      stop();
      return std::unexpected(HttpsError(HttpsError::Stage::Send, 0, curl.multi_strerror(m)));
    }
    if (transfer.cancelled()) {
      cancelled = true;
      break;
    }
  }
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  stop();
  // A failure after the status arrived happened while reading the body.
  const HttpsError::Stage stage = status > 0 ? HttpsError::Stage::Body : HttpsError::Stage::Send;
  if (cancelled) return std::unexpected(HttpsError(stage, 0, "request cancelled"));
  if (result != CURLE_OK) {
    return std::unexpected(HttpsError(stage, result, curl_text(curl, result, error_buffer)));
  }
  response.status = status;
  return response;
}

struct Job {
  HttpsRequest request;
  std::shared_ptr<Transfer> transfer;
  async::Reply<Outcome> reply;
};

}  // namespace

asio::awaitable<Result<HttpsResponse, HttpsError>> send_https(HttpsRequest request) {
  auto transfer = std::make_shared<Transfer>();
  // Starts the transfer's thread, which owns the job from then on.
  auto start = [&request, &transfer](async::Reply<Outcome> reply) {
    auto job = std::make_unique<Job>(Job{std::move(request), transfer, std::move(reply)});
    Job* raw = job.get();
    try {
      std::thread([raw] {
        std::unique_ptr<Job> owned(raw);
        Outcome outcome = exchange(owned->request, *owned->transfer);
        // The request (with its secrets) is gone before the answer is handed on.
        owned->request = {};
        owned->reply.send(std::move(outcome));
      }).detach();
      job.release();
    } catch (const std::system_error& e) {
      job->reply.send(std::unexpected(
          client_error(std::string("couldn't start the request's thread: ") + e.what())));
    }
  };
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries
  // twice.
  auto answer = async::receive_cancellable_reply<Outcome>(transfer, std::move(start));
  std::optional<Outcome> outcome = co_await std::move(answer);
  if (!outcome) {
    co_return std::unexpected(client_error("the request's thread ended without an answer"));
  }
  co_return std::move(*outcome);
}

}  // namespace vando::platform
