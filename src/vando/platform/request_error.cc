/*
 * Writes the two text forms of the request errors and exposes their underlying causes. display and
 * debug each visit the stored alternative with a function object that appends to the caller's
 * string, so text already there stays. source finds the cause by the presence of an error member.
 * A new alternative needs an overload in both visitors, or std::visit does not compile.
 */
#include "vando/platform/request_error.h"

#include "vando/platform/http_status.h"

namespace vando::platform {

void Utf8Error::display(std::string& out) const {
  out.append("invalid UTF-8 after the first ");
  out.append(std::to_string(valid_up_to_));
  // Singular just for 1: both 0 and 2 give "bytes".
  out.append(valid_up_to_ == 1 ? " byte" : " bytes");
}

void Utf8Error::debug(std::string& out) const {
  out.append("Utf8Error { valid_up_to: ");
  out.append(std::to_string(valid_up_to_));
  out.append(" }");
}

namespace {

// Ends with the opening quote; each user appends the variable's name and the closing quote.
constexpr std::string_view kEnvPrefix = "failed to get environment variable '";

struct Display {
  std::string& out;
  void operator()(const RequestError::GetAPIAddress& e) const {
    out.append(kEnvPrefix);
    display_cause(out, "VANDO_PLATFORM_API_ADDRESS': ", e.error);
  }
  void operator()(const RequestError::GetCookie& e) const {
    out.append(kEnvPrefix);
    out.append(e.variable);
    display_cause(out, "': ", e.error);
  }
  void operator()(const RequestError::Client& e) const {
    display_cause(out, "failed to build request client: ", e.error);
  }
  void operator()(const RequestError::Request& e) const {
    display_cause(out, "failed to send request: ", e.error);
  }
  void operator()(const RequestError::Body& e) const {
    display_cause(out, "failed to get response body: ", e.error);
  }
  void operator()(const RequestError::UTF8DecodeErrorReason& e) const {
    display_cause(out, "failed to decode error response as UTF-8: ", e.error);
  }
  void operator()(const RequestError::ErrorResponse& e) const {
    // This alternative has no nested error, so the platform's reason is appended as it came,
    // without quotes; the debug form quotes it.
    out.append("storage request to VANDO platform failed (with ");
    out.append(status_text(e.status_code));
    out.append("): ");
    out.append(e.reason);
  }
  void operator()(const RequestError::Deserialise& e) const {
    display_cause(out, "failed to deserialise BSON response: ", e.error);
  }
};

struct Debug {
  std::string& out;
  // Serves the alternatives whose sole field is error; GetCookie and ErrorResponse carry two
  // fields and write them out themselves.
  void wrap(std::string_view name, const StdError& e) const {
    out.append(name);
    out.push_back('(');
    e.debug(out);
    out.push_back(')');
  }
  void operator()(const RequestError::GetAPIAddress& e) const { wrap("GetAPIAddress", e.error); }
  void operator()(const RequestError::GetCookie& e) const {
    out.append("GetCookie(");
    debug_quoted(out, e.variable);
    out.append(", ");
    e.error.debug(out);
    out.push_back(')');
  }
  void operator()(const RequestError::Client& e) const { wrap("Client", e.error); }
  void operator()(const RequestError::Request& e) const { wrap("Request", e.error); }
  void operator()(const RequestError::Body& e) const { wrap("Body", e.error); }
  void operator()(const RequestError::UTF8DecodeErrorReason& e) const {
    wrap("UTF8DecodeErrorReason", e.error);
  }
  void operator()(const RequestError::ErrorResponse& e) const {
    out.append("ErrorResponse { status_code: ");
    out.append(std::to_string(e.status_code));
    out.append(", reason: ");
    debug_quoted(out, e.reason);
    out.append(" }");
  }
  void operator()(const RequestError::Deserialise& e) const { wrap("Deserialise", e.error); }
};

}  // namespace

void RequestError::display(std::string& out) const { std::visit(Display{out}, kind_); }

void RequestError::debug(std::string& out) const { std::visit(Debug{out}, kind_); }

const StdError* RequestError::source() const noexcept {
  return std::visit(
      [](const auto& e) -> const StdError* {
        // Decided at compile time for each alternative, so an error member that is not a StdError
        // fails to compile. The pointer leads into kind_ and is valid only while this object lives
        // and keeps its value.
        if constexpr (requires { e.error; }) {
          return &e.error;
        } else {
          return nullptr;
        }
      },
      kind_);
}

}  // namespace vando::platform
