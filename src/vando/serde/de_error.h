// DeError: the generic reader error of the data model, with the conventional texts
// ("invalid type: ...", "missing field `x`", ...). Decoding routines report through it; each
// reader may wrap it in errors of its own.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "vando/error/error.h"
#include "vando/serde/unexpected.h"

namespace vando::serde {

class DeError final : public ErrorType<DeError> {
 public:
  static constexpr std::string_view kTypeName = "vando_serde::de::Error";

  enum class Kind : unsigned char {
    Custom,
    InvalidType,
    InvalidValue,
    InvalidLength,
    UnknownVariant,
    UnknownField,
    MissingField,
    DuplicateField,
  };

  // A type's own message, shown alone.
  static DeError custom(std::string message);
  static DeError invalid_type(const Unexpected& unexpected, std::string_view expected);
  static DeError invalid_value(const Unexpected& unexpected, std::string_view expected);
  static DeError invalid_length(std::size_t length, std::string_view expected);
  static DeError unknown_variant(std::string_view variant,
                                 std::span<const std::string_view> expected);
  static DeError unknown_field(std::string_view field, std::span<const std::string_view> expected);
  static DeError missing_field(std::string_view field);
  static DeError duplicate_field(std::string_view field);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

  void display(std::string& out) const override { out.append(text_); }
  void debug(std::string& out) const override;

 private:
  DeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;  // the display text, rendered once
};

// Appends "`a`", "`a` or `b`" or "one of `a`, `b`, `c`" ("there are no variants" style texts
// are chosen by the callers for an empty list).
void append_one_of(std::string& out, std::span<const std::string_view> names);

}  // namespace vando::serde
