// RequestError: the ways a request to the platform's storage endpoint can fail.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "vando/error/error.h"
#include "vando/error/kind_error.h"
#include "vando/format/bson_reader.h"
#include "vando/platform/https.h"
#include "vando/sys/env_var.h"
#include "vando/sys/utf8.h"

namespace vando::platform {

// Where a text is not valid UTF-8.
class Utf8Error final : public ErrorType<Utf8Error> {
 public:
  static constexpr std::string_view kTypeName = "vando_storage_platform_api::common::Utf8Error";
  explicit Utf8Error(std::size_t valid_up_to) : valid_up_to_(valid_up_to) {}
  std::size_t valid_up_to() const noexcept { return valid_up_to_; }
  // "invalid UTF-8 after the first N bytes"
  void display(std::string& out) const override;
  // Utf8Error { valid_up_to: N }
  void debug(std::string& out) const override;

 private:
  std::size_t valid_up_to_;
};

struct RequestErrorAlternatives {
  // VANDO_PLATFORM_API_ADDRESS could not be read.
  struct GetAPIAddress {
    sys::EnvVarError error;
  };
  // One of the two cookie variables could not be read.
  struct GetCookie {
    std::string_view variable;
    sys::EnvVarError error;
  };
  // The exchange could not be set up.
  struct Client {
    HttpsError error;
  };
  // The request could not be sent or got no response.
  struct Request {
    HttpsError error;
  };
  // The response body could not be read.
  struct Body {
    HttpsError error;
  };
  // An error response whose reason is not UTF-8.
  struct UTF8DecodeErrorReason {
    Utf8Error error;
  };
  // The platform answered with a status from 400 to 599.
  struct ErrorResponse {
    long status_code;
    std::string reason;
  };
  // The success body is not one valid BSON document.
  struct Deserialise {
    format::BsonError error;
  };
  using Kind = std::variant<GetAPIAddress, GetCookie, Client, Request, Body, UTF8DecodeErrorReason,
                            ErrorResponse, Deserialise>;
};

class RequestError final : public KindError<RequestError, RequestErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName =
      "vando_storage_platform_api::common::request::RequestError";

  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  // The payload error of every variant but ErrorResponse.
  const StdError* source() const noexcept override;
};

}  // namespace vando::platform
