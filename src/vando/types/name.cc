/*
 * Validates candidate names, renders the reasons for refusing them and reads names from a
 * deserializer. Text becomes a Name through from_str, which runs validate_string before it copies
 * anything, so the reader applies the same rules as direct construction.
 */
#include "vando/types/name.h"

#include <fmt/format.h>

#include <algorithm>

#include "vando/serde/de_error.h"
#include "vando/serde/impls.h"

namespace vando::types {

namespace {

constexpr bool is_name_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

void NameError::display(std::string& out) const {
  switch (kind_) {
    case Kind::EmptyString:
      out.append("empty string");
      return;
    case Kind::TooLong:
      fmt::format_to(std::back_inserter(out), "string exceeds maximum allowed length ({} > {})",
                     length_, Name::kMaxLength);
      return;
    case Kind::InvalidCharacter:
      out.append("invalid character; must be a-z, 0-9");
      return;
  }
}

void NameError::debug(std::string& out) const {
  switch (kind_) {
    case Kind::EmptyString:
      out.append("EmptyString");
      return;
    case Kind::TooLong:
      fmt::format_to(std::back_inserter(out), "TooLong({})", length_);
      return;
    case Kind::InvalidCharacter:
      out.append("InvalidCharacter");
      return;
  }
}

Result<void, NameError> Name::validate_string(std::string_view s) noexcept {
  if (s.empty()) return std::unexpected(NameError::empty_string());
  if (s.size() > kMaxLength) return std::unexpected(NameError::too_long(s.size()));
  // Both checks work on bytes, not characters: 11 two-byte letters count as 22 and fail above as
  // too long, while one such letter gets here and fails as invalid.
  if (!std::all_of(s.begin(), s.end(), is_name_byte)) {
    return std::unexpected(NameError::invalid_character());
  }
  return {};
}

Result<Name, NameError> Name::from_str(std::string_view s) noexcept {
  Result<void, NameError> valid = validate_string(s);
  if (!valid) return std::unexpected(valid.error());
  Name name;
  // Validation has capped the size at 20, so the narrowing loses nothing and the copy fits bytes_.
  name.length_ = static_cast<std::uint8_t>(s.size());
  std::copy(s.begin(), s.end(), name.bytes_.begin());
  return name;
}

Result<Name> deserialize_name(serde::Deserializer& d) {
  class NameVisitor final : public serde::ValueVisitor<Name> {
   public:
    std::string expecting() const override { return std::string(kNameExpectation); }
    Result<void> visit_str(std::string_view s) override {
      Result<Name, NameError> name = Name::from_str(s);
      // The reader error carries only the display text, so the NameError kind does not reach the
      // caller.
      if (!name) return fail(serde::DeError::custom(name.error().to_string()));
      value.emplace(*name);
      return {};
    }
  };
  return serde::visit_with<Name>(NameVisitor{},
                                 [&](serde::Visitor& v) { return d.deserialize_str(v); });
}

}  // namespace vando::types
