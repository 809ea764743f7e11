// Validated service-model names: Name and the three role-specific wrappers ClientName,
// ProjectName and ServiceName.
//
// A name is 1 to 20 bytes, each an ASCII lower-case letter or digit. It is stored inline (a
// length and a 20-byte array), so names are small values that are copied freely. The three
// wrappers obey the same rules and read, print and serialise exactly as a Name; they exist so
// that a client name cannot be passed where a service name is expected.
//
// Serialised as a string; read from a string, reporting a rule break as a custom reader error
// whose message is the NameError display text.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vando/error/error.h"
#include "vando/error/result.h"
#include "vando/serde/de.h"
#include "vando/serde/ser.h"

namespace vando::types {

// Why a candidate string is not a valid name. Validation tests for the kinds in this order.
class NameError final : public ErrorType<NameError> {
 public:
  static constexpr std::string_view kTypeName = "vando_types::name::NameError";

  enum class Kind : std::uint8_t { EmptyString, TooLong, InvalidCharacter };

  static NameError empty_string() noexcept { return NameError(Kind::EmptyString, 0); }
  // `length`: the rejected length in bytes.
  static NameError too_long(std::size_t length) noexcept {
    return NameError(Kind::TooLong, length);
  }
  static NameError invalid_character() noexcept { return NameError(Kind::InvalidCharacter, 0); }

  Kind kind() const noexcept { return kind_; }
  // The rejected length for TooLong; 0 otherwise.
  std::size_t length() const noexcept { return length_; }

  // "empty string", "string exceeds maximum allowed length (N > 20)" or
  // "invalid character; must be a-z, 0-9".
  void display(std::string& out) const override;
  // "EmptyString", "TooLong(N)" or "InvalidCharacter".
  void debug(std::string& out) const override;

  friend bool operator==(const NameError& a, const NameError& b) noexcept {
    return a.kind_ == b.kind_ && a.length_ == b.length_;
  }

 private:
  NameError(Kind kind, std::size_t length) noexcept : kind_(kind), length_(length) {}
  Kind kind_;
  std::size_t length_;
};

class Name {
 public:
  static constexpr std::size_t kMaxLength = 20;
  static constexpr std::size_t MAX_LENGTH = kMaxLength;  // NOLINT: the name the Python side shows

  // Checks `s` against the rules without building a name: empty, then too long, then the first
  // byte outside a-z, 0-9.
  static Result<void, NameError> validate_string(std::string_view s) noexcept;
  // Validates `s` and copies it in.
  static Result<Name, NameError> from_str(std::string_view s) noexcept;

  // The stored characters.
  std::string_view str() const noexcept { return {bytes_.data(), length_}; }
  std::string_view operator*() const noexcept { return str(); }
  std::size_t size() const noexcept { return length_; }

  // Appends the stored characters.
  void display(std::string& out) const { out.append(str()); }
  std::string to_string() const { return std::string(str()); }

  friend bool operator==(const Name& a, const Name& b) noexcept { return a.str() == b.str(); }

 private:
  Name() noexcept = default;

  std::uint8_t length_ = 0;
  std::array<char, kMaxLength> bytes_{};  // zero beyond length_
};

// A Name in one role. Role is an empty tag type that only makes the wrappers distinct.
template <class Role>
class RoleName {
 public:
  // Wraps a name that is already valid.
  explicit RoleName(Name name) noexcept : name_(name) {}
  // Validates `s` as Name::from_str does.
  static Result<RoleName, NameError> try_from(std::string_view s) noexcept {
    Result<Name, NameError> name = Name::from_str(s);
    if (!name) return std::unexpected(name.error());
    return RoleName(*name);
  }

  const Name& name() const noexcept { return name_; }
  std::string_view str() const noexcept { return name_.str(); }
  std::string_view operator*() const noexcept { return name_.str(); }

  void display(std::string& out) const { name_.display(out); }
  std::string to_string() const { return name_.to_string(); }

  friend bool operator==(const RoleName& a, const RoleName& b) noexcept {
    return a.name_ == b.name_;
  }

 private:
  Name name_;
};

struct ClientRole {};
struct ProjectRole {};
struct ServiceRole {};

using ClientName = RoleName<ClientRole>;
using ProjectName = RoleName<ProjectRole>;
using ServiceName = RoleName<ServiceRole>;

// What reading a name expects, in type-mismatch errors.
inline constexpr std::string_view kNameExpectation = "a string of 1 to 20 characters, in a-z, 0-9";

// Reads a name from a string of `d`.
Result<Name> deserialize_name(serde::Deserializer& d);

}  // namespace vando::types

namespace vando::serde {

template <>
struct Serialize<types::Name> {
  static Result<void> serialize(const types::Name& v, Serializer& s) {
    return s.serialize_str(v.str());
  }
};
template <>
struct Deserialize<types::Name> {
  static Result<types::Name> deserialize(Deserializer& d) { return types::deserialize_name(d); }
};

template <class Role>
struct Serialize<types::RoleName<Role>> {
  static Result<void> serialize(const types::RoleName<Role>& v, Serializer& s) {
    return s.serialize_str(v.str());
  }
};
template <class Role>
struct Deserialize<types::RoleName<Role>> {
  static Result<types::RoleName<Role>> deserialize(Deserializer& d) {
    return types::RoleName<Role>(VANDO_TRY(types::deserialize_name(d)));
  }
};

}  // namespace vando::serde

// fmt support: the stored characters (width and fill are honoured).
template <>
struct fmt::formatter<vando::types::Name> : fmt::formatter<std::string_view> {
  auto format(const vando::types::Name& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.str(), ctx);
  }
};
template <class Role>
struct fmt::formatter<vando::types::RoleName<Role>> : fmt::formatter<std::string_view> {
  auto format(const vando::types::RoleName<Role>& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.str(), ctx);
  }
};
