// One HTTPS exchange, with libcurl, driven by the process's network thread (network_thread.h).
//
// Connections are kept open between exchanges and reused (HTTP keep-alive): an exchange with the
// same host and port, and the same trust, as an earlier one goes out on that one's connection
// when it is still open; a connection the server has closed is replaced without the caller
// noticing. Every exchange verifies the server's certificate chain and host name (always; this
// cannot be switched off), follows no redirect and sets no time-out. Trust: the system's CA
// bundle, or, when the environment variable VANDO_PLATFORM_API_CA_FILE is set (read for every
// exchange), the PEM file it names instead, read whenever a new connection is made; a
// connection is reused only by exchanges that trust what it was verified with.
//
// An answer is read whole into memory, up to kMaxAnswerBytes: a longer one is refused while it
// is read (or as soon as its declared length says so), and nothing past the limit is kept.
//
// The exchange starts on the awaiting thread, which writes the request out itself unless another
// thread is using the client at that moment, and never waits for the network; the network
// thread reads the answer and answers the awaiting coroutine through a Reply (the starting
// thread does, when the answer was already there as it finished sending). Cancelling the
// awaiting operation (asio's per-operation cancellation) aborts the transfer at once (an HTTP/1.1
// connection carrying it is closed, not reused), other exchanges go on, and the operation fails
// with "request cancelled".
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vando/error/error.h"
#include "vando/error/result.h"

namespace vando::platform {

class HttpsError final : public ErrorType<HttpsError> {
 public:
  static constexpr std::string_view kTypeName = "vando_storage_platform_api::https::HttpsError";

  // Where the exchange failed.
  enum class Stage {
    // Setting the exchange up: no connection was attempted.
    Client,
    // Connecting, TLS, sending, or waiting for the response's status.
    Send,
    // Reading the response after its status arrived.
    Body,
  };

  HttpsError(Stage stage, int code, std::string message)
      : stage_(stage), code_(code), message_(std::move(message)) {}

  Stage stage() const noexcept { return stage_; }
  // libcurl's result code (CURLcode), or 0 when the failure is not libcurl's.
  int code() const noexcept { return code_; }

  // The failure in words, e.g. "SSL peer certificate or SSH remote key was not OK (SSL
  // certificate problem: unable to get local issuer certificate)".
  void display(std::string& out) const override { out.append(message_); }
  // HttpsError { stage: Send, code: 60, message: "..." }
  void debug(std::string& out) const override;

 private:
  Stage stage_;
  int code_;
  std::string message_;
};

struct HttpsRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;
  // Extra header lines, "name: value".
  std::vector<std::string> headers;
  // Sent for Post.
  std::string body;
  // HTTP Basic authentication, sent with the request when set.
  struct BasicAuth {
    std::string user;
    std::string password;
  };
  std::optional<BasicAuth> basic_auth;
};

struct HttpsResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// The longest answer body read: 1 GiB, SQLite's own largest value. A longer answer fails with
// Stage::Body and "answer larger than 1073741824 bytes refused".
inline constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{1} << 30;

// Sends `request` and reads the whole response. Lazy: nothing happens until awaited. Any
// status is a response; only a failure to exchange is an error.
asio::awaitable<Result<HttpsResponse, HttpsError>> send_https(HttpsRequest request);

// For tests only: the longest answer body read by exchanges started from now on, in place of
// kMaxAnswerBytes (0 restores it). Lets a test see the refusal without sending 1 GiB.
void set_answer_limit_for_testing(std::uint64_t bytes) noexcept;

}  // namespace vando::platform
