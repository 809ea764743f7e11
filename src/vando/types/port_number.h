// PortNumber: the TCP port a service listens on, or none.
//
// One unsigned 16-bit word in which 0 means none. Parsed from "none" (any ASCII case) or a
// non-zero decimal number with an optional leading '+'; displayed as "None" or the number;
// serialised as an optional u16.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vando/error/error.h"
#include "vando/error/result.h"
#include "vando/serde/ser.h"

namespace vando::types {

// Why a text is not a non-zero unsigned 16-bit decimal number.
class ParseIntError final : public ErrorType<ParseIntError> {
 public:
  static constexpr std::string_view kTypeName = "vando_types::port_number::ParseIntError";

  enum class Kind : std::uint8_t { Empty, InvalidDigit, PosOverflow, Zero };

  explicit ParseIntError(Kind kind) noexcept : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

  // "cannot parse integer from empty string", "invalid digit found in string",
  // "number too large to fit in target type" or "number would be zero for non-zero type".
  void display(std::string& out) const override;
  // "ParseIntError { kind: Empty }" and so on.
  void debug(std::string& out) const override;

  friend bool operator==(const ParseIntError& a, const ParseIntError& b) noexcept {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

class PortNumber {
 public:
  // None.
  constexpr PortNumber() noexcept = default;
  static constexpr PortNumber none() noexcept { return PortNumber(); }
  // From the stored word: 0 is none, anything else that port.
  static constexpr PortNumber from_raw(std::uint16_t raw) noexcept { return PortNumber(raw); }

  // "none" in any mix of ASCII case gives none. Otherwise the text must be a decimal number
  // of 1 to 65535, optionally preceded by one '+': no spaces, no '-', no other base. Digits are
  // taken left to right, so a number that has already overflowed reports the overflow before
  // a bad digit that follows it.
  static Result<PortNumber, ParseIntError> from_str(std::string_view s) noexcept;

  constexpr bool is_none() const noexcept { return raw_ == 0; }
  // The port, or nothing.
  constexpr std::optional<std::uint16_t> get() const noexcept {
    return raw_ == 0 ? std::nullopt : std::optional<std::uint16_t>(raw_);
  }
  // The stored word (0: none).
  constexpr std::uint16_t raw() const noexcept { return raw_; }

  // Appends "None" or the number in decimal.
  void display(std::string& out) const;
  std::string to_string() const {
    std::string out;
    display(out);
    return out;
  }

  friend constexpr bool operator==(PortNumber, PortNumber) noexcept = default;

 private:
  constexpr explicit PortNumber(std::uint16_t raw) noexcept : raw_(raw) {}
  std::uint16_t raw_ = 0;
};

}  // namespace vando::types

namespace vando::serde {

template <>
struct Serialize<types::PortNumber> {
  static Result<void> serialize(types::PortNumber v, Serializer& s);
};

}  // namespace vando::serde

// fmt support: "None" or the number (width and fill are honoured).
template <>
struct fmt::formatter<vando::types::PortNumber> : fmt::formatter<std::string_view> {
  auto format(vando::types::PortNumber v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
