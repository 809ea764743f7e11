// SerdeBinaryError: the ways the compact binary writer and reader fail.
//
// A type's own message (a DeError from a visitor, a SerCustomError from a Serialize
// implementation) is never wrapped in this type: it reaches the caller unchanged.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vando/error/error.h"

namespace vando::format {

// How deep compound values may nest when read; one level more is refused.
inline constexpr std::size_t kSerdeBinaryMaxDepth = 128;

class SerdeBinaryError final : public ErrorType<SerdeBinaryError> {
 public:
  static constexpr std::string_view kTypeName = "vando_format::serde_binary::Error";

  enum class Kind : std::uint8_t {
    UnexpectedEof,    // the input ended before the item asked for
    InvalidChar,      // a char that is not a Unicode scalar value
    InvalidUtf8,      // string bytes that are not UTF-8
    SequenceTooLong,  // a count or length above 4294967295
    SliceConversion,  // a fixed-size read got the wrong number of bytes
    I128Unsupported,  // 128-bit integers have no encoding
    U128Unsupported,
    AnyNotSupported,  // a request that does not name the kind to read
    DepthLimit,       // nesting deeper than kSerdeBinaryMaxDepth
  };

  static SerdeBinaryError unexpected_eof() { return SerdeBinaryError(Kind::UnexpectedEof); }
  static SerdeBinaryError invalid_char() { return SerdeBinaryError(Kind::InvalidChar); }
  // `valid_up_to`: length of the valid prefix; `error_len`: length of the invalid sequence that
  // follows it, or none when the input ends inside a sequence that could still be valid.
  static SerdeBinaryError invalid_utf8(std::size_t valid_up_to,
                                       std::optional<std::uint8_t> error_len) {
    SerdeBinaryError e(Kind::InvalidUtf8);
    e.position_ = valid_up_to;
    e.error_len_ = error_len;
    return e;
  }
  static SerdeBinaryError sequence_too_long() { return SerdeBinaryError(Kind::SequenceTooLong); }
  static SerdeBinaryError slice_conversion() { return SerdeBinaryError(Kind::SliceConversion); }
  static SerdeBinaryError i128_unsupported() { return SerdeBinaryError(Kind::I128Unsupported); }
  static SerdeBinaryError u128_unsupported() { return SerdeBinaryError(Kind::U128Unsupported); }
  static SerdeBinaryError any_not_supported() { return SerdeBinaryError(Kind::AnyNotSupported); }
  static SerdeBinaryError depth_limit() { return SerdeBinaryError(Kind::DepthLimit); }

  Kind kind() const noexcept { return kind_; }

  void display(std::string& out) const override {
    auto it = std::back_inserter(out);
    switch (kind_) {
      case Kind::UnexpectedEof:
        out.append("attempt to read past EOF");
        return;
      case Kind::InvalidChar:
        out.append("invalid character read from stream");
        return;
      case Kind::InvalidUtf8:
        if (error_len_) {
          fmt::format_to(it, "invalid utf-8 sequence of {} bytes from index {}", *error_len_,
                         position_);
        } else {
          fmt::format_to(it, "incomplete utf-8 byte sequence from index {}", position_);
        }
        return;
      case Kind::SequenceTooLong:
        out.append("sequence has too many items, limit is 2^32");
        return;
      case Kind::SliceConversion:
        out.append("could not convert slice to array");
        return;
      case Kind::I128Unsupported:
        out.append("i128 is not supported");
        return;
      case Kind::U128Unsupported:
        out.append("u128 is not supported");
        return;
      case Kind::AnyNotSupported:
        out.append("deserialization of any type for binary data format is not supported");
        return;
      case Kind::DepthLimit:
        fmt::format_to(it, "recursion limit exceeded: values nest deeper than {} levels",
                       kSerdeBinaryMaxDepth);
        return;
    }
  }

  void debug(std::string& out) const override {
    auto it = std::back_inserter(out);
    switch (kind_) {
      case Kind::UnexpectedEof:
        out.append("UnexpectedEof");
        return;
      case Kind::InvalidChar:
        out.append("InvalidCharEncoding");
        return;
      case Kind::InvalidUtf8:
        fmt::format_to(it, "InvalidUtf8Encoding {{ valid_up_to: {}, error_len: ", position_);
        if (error_len_) {
          fmt::format_to(it, "Some({}) }}", *error_len_);
        } else {
          out.append("None }");
        }
        return;
      case Kind::SequenceTooLong:
        out.append("SequenceTooLong");
        return;
      case Kind::SliceConversion:
        out.append("SliceConversion");
        return;
      case Kind::I128Unsupported:
        out.append("I128Unsupported");
        return;
      case Kind::U128Unsupported:
        out.append("U128Unsupported");
        return;
      case Kind::AnyNotSupported:
        out.append("DeserializeAnyNotSupported");
        return;
      case Kind::DepthLimit:
        fmt::format_to(it, "DepthLimit {{ max: {} }}", kSerdeBinaryMaxDepth);
        return;
    }
  }

 private:
  explicit SerdeBinaryError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t position_ = 0;
  std::optional<std::uint8_t> error_len_;
};

}  // namespace vando::format
