// JsonError: the errors of the JSON writer and reader themselves (malformed text, a map key that
// JSON cannot show, a document nested too deeply). Errors that a decoding routine reports
// ("invalid type: ...", "missing field `x`") pass through the reader unchanged and are not
// JsonErrors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "vando/error/error.h"

namespace vando::format {

class JsonError final : public ErrorType<JsonError> {
 public:
  static constexpr std::string_view kTypeName = "vando_format::json::Error";

  enum class Category : unsigned char {
    // The text is not JSON (or goes deeper than the reader allows).
    Syntax,
    // The text ended in the middle of a value.
    Eof,
    // Well-formed JSON that does not have the shape that was asked for.
    Data,
    // A value the writer cannot show as JSON.
    Write,
  };

  // An error at a place in the text. `line` is 1-based; `column` is 1-based, or the length of
  // the line when the error is the end of the input.
  static JsonError at(Category category, std::string message, std::size_t line,
                      std::size_t column) {
    return JsonError(category, std::move(message), line, column);
  }
  // An error without a place (writer errors).
  static JsonError plain(Category category, std::string message) {
    return JsonError(category, std::move(message), 0, 0);
  }

  Category category() const noexcept { return category_; }
  // The words without the place, e.g. "expected value".
  const std::string& message() const noexcept { return message_; }
  // 0 when the error has no place.
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

  // "expected value at line 1 column 1", or the message alone when there is no place.
  void display(std::string& out) const override {
    out.append(message_);
    if (line_ != 0) {
      out.append(" at line ").append(std::to_string(line_));
      out.append(" column ").append(std::to_string(column_));
    }
  }
  // Error("expected value", line: 1, column: 1)
  void debug(std::string& out) const override {
    out.append("Error(");
    debug_quoted(out, message_);
    out.append(", line: ").append(std::to_string(line_));
    out.append(", column: ").append(std::to_string(column_));
    out.push_back(')');
  }

 private:
  JsonError(Category category, std::string message, std::size_t line, std::size_t column)
      : category_(category), message_(std::move(message)), line_(line), column_(column) {}

  Category category_;
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

}  // namespace vando::format
