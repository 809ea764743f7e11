/*
 * Converts between text and PortNumber and writes a port out as an optional number. Parsing stops
 * at the first rule the text breaks, and the ParseIntError it returns carries just a kind, from
 * which both of its texts are derived. A parsed number is never zero, because the stored word
 * keeps zero for none.
 */
#include "vando/types/port_number.h"

#include <fmt/format.h>

#include "vando/serde/impls.h"
#include "vando/types/ascii.h"

namespace vando::types {

namespace {

constexpr std::string_view kind_name(ParseIntError::Kind kind) noexcept {
  switch (kind) {
    case ParseIntError::Kind::Empty:
      return "Empty";
    case ParseIntError::Kind::InvalidDigit:
      return "InvalidDigit";
    case ParseIntError::Kind::PosOverflow:
      return "PosOverflow";
    case ParseIntError::Kind::Zero:
      return "Zero";
  }
  return "";
}

}  // namespace

void ParseIntError::display(std::string& out) const {
  switch (kind_) {
    case Kind::Empty:
      out.append("cannot parse integer from empty string");
      return;
    case Kind::InvalidDigit:
      out.append("invalid digit found in string");
      return;
    case Kind::PosOverflow:
      out.append("number too large to fit in target type");
      return;
    case Kind::Zero:
      out.append("number would be zero for non-zero type");
      return;
  }
}

void ParseIntError::debug(std::string& out) const {
  out.append("ParseIntError { kind: ").append(kind_name(kind_)).append(" }");
}

Result<PortNumber, ParseIntError> PortNumber::from_str(std::string_view s) noexcept {
  // Tested before the digit loop, which would reject the word at its first letter.
  if (detail::equals_ignoring_ascii_case(s, "none")) return PortNumber::none();
  if (s.empty()) return std::unexpected(ParseIntError(ParseIntError::Kind::Empty));
  std::string_view digits = s;
  // A lone "+" is a bad digit, not an empty number.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  using Kind = ParseIntError::Kind;
  // Wider than the port, so that an excess shows before it can wrap: at most 65535 enters a step,
  // which gives at most 655359. "65536" passes at 6553 and fails on its last digit.
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntError(Kind::InvalidDigit));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > UINT16_MAX) return std::unexpected(ParseIntError(Kind::PosOverflow));
  }
  // Reached by "0", "000" or "+0"; accepting them would give a value equal to none.
  if (value == 0) return std::unexpected(ParseIntError(Kind::Zero));
  return PortNumber(static_cast<std::uint16_t>(value));
}

void PortNumber::display(std::string& out) const {
  if (raw_ == 0) {
    out.append("None");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", raw_);
  }
}

}  // namespace vando::types

namespace vando::serde {

Result<void> Serialize<types::PortNumber>::serialize(types::PortNumber v, Serializer& s) {
  // get() turns the stored 0 into an empty optional, so none is not written as port 0.
  return Serialize<std::optional<std::uint16_t>>::serialize(v.get(), s);
}

}  // namespace vando::serde
