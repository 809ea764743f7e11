// BasicVANDOError: an error that is only a message, static or owned.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "vando/error/error.h"

namespace vando {

class BasicVANDOError final : public ErrorType<BasicVANDOError> {
 public:
  static constexpr std::string_view kTypeName = "vando_error::basic_vando_error::BasicVANDOError";

  // `message` must outlive the error (a literal, typically).
  static BasicVANDOError from_static(std::string_view message) { return BasicVANDOError(message); }
  static BasicVANDOError owned(std::string message) { return BasicVANDOError(std::move(message)); }

  std::string_view message() const noexcept {
    // The lambda takes the alternative by reference: a by-value copy of an owned string would die
    // on return and leave the view dangling. For an owned message the view is valid only while
    // this error lives unchanged.
    return std::visit([](const auto& m) { return std::string_view(m); }, message_);
  }
  void display(std::string& out) const override { out.append(message()); }
  void debug(std::string& out) const override {
    out.append("BasicVANDOError(");
    debug_quoted(out, message());
    out.push_back(')');
  }

 private:
  explicit BasicVANDOError(std::string_view m) : message_(m) {}
  explicit BasicVANDOError(std::string m) : message_(std::move(m)) {}
  // The alternative held decides ownership: copying the error copies an owned text, but only the
  // view of a static one.
  std::variant<std::string_view, std::string> message_;
};

}  // namespace vando
