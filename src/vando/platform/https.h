// One HTTPS exchange, with libcurl, on a thread of its own.
//
// Every exchange makes a new connection and a new TLS session (nothing is reused), verifies the
// server's certificate chain and host name (always; this cannot be switched off), follows no
// redirect and sets no time-out. Trust: the system's CA bundle, or, when the environment
// variable VANDO_PLATFORM_API_CA_FILE is set, the PEM file it names instead.
//
// The transfer runs on a thread started for it, never on the awaiting runtime's threads, and
// answers the awaiting coroutine through a Reply. Cancelling the awaiting operation (asio's
// per-operation cancellation) aborts the transfer at once: the thread closes the connection and
// the operation fails with "request cancelled".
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

// Sends `request` and reads the whole response. Lazy: nothing happens until awaited. Any
// status is a response; only a failure to exchange is an error.
asio::awaitable<Result<HttpsResponse, HttpsError>> send_https(HttpsRequest request);

}  // namespace vando::platform
