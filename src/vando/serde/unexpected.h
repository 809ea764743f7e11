// Unexpected: an owned description of the item a reader found where a decoding routine wanted
// something else, used inside "invalid type: ..." and "invalid value: ..." texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vando::serde {

// A kind tag with one slot per payload type. Each factory sets the kind and at most one slot and
// leaves the others zero or empty, which the defaulted comparison relies on.
class Unexpected {
 public:
  enum class Kind : std::uint8_t {
    Bool,
    Unsigned,
    Signed,
    Float,
    Char,
    Str,
    Bytes,
    Unit,
    Option,
    NewtypeStruct,
    Seq,
    Map,
    Enum,
    UnitVariant,
    NewtypeVariant,
    TupleVariant,
    StructVariant,
    Other,
  };

  static Unexpected boolean(bool v) {
    Unexpected u(Kind::Bool);
    // Stored as 1 or 0 in the slot shared with unsigned integers and characters; only kind_ tells
    // these apart.
    u.u_ = v;
    return u;
  }
  static Unexpected unsigned_int(std::uint64_t v) {
    Unexpected u(Kind::Unsigned);
    u.u_ = v;
    return u;
  }
  static Unexpected signed_int(std::int64_t v) {
    Unexpected u(Kind::Signed);
    // Kept in its own signed slot, so a negative value is not turned into a large unsigned one.
    u.i_ = v;
    return u;
  }
  static Unexpected floating(double v) {
    Unexpected u(Kind::Float);
    u.f_ = v;
    return u;
  }
  static Unexpected character(char32_t v) {
    Unexpected u(Kind::Char);
    u.u_ = v;
    return u;
  }
  static Unexpected str(std::string_view v) {
    Unexpected u(Kind::Str);
    // Copies the text, so the description can outlive the input it was taken from.
    u.text_ = v;
    return u;
  }
  static Unexpected bytes() { return Unexpected(Kind::Bytes); }
  static Unexpected unit() { return Unexpected(Kind::Unit); }
  static Unexpected option() { return Unexpected(Kind::Option); }
  static Unexpected newtype_struct() { return Unexpected(Kind::NewtypeStruct); }
  static Unexpected seq() { return Unexpected(Kind::Seq); }
  static Unexpected map() { return Unexpected(Kind::Map); }
  static Unexpected enumeration() { return Unexpected(Kind::Enum); }
  static Unexpected unit_variant() { return Unexpected(Kind::UnitVariant); }
  static Unexpected newtype_variant() { return Unexpected(Kind::NewtypeVariant); }
  static Unexpected tuple_variant() { return Unexpected(Kind::TupleVariant); }
  static Unexpected struct_variant() { return Unexpected(Kind::StructVariant); }
  // Any other description, written as given (e.g. "integer
  // `340282366920938463463374607431768211455` as u128").
  static Unexpected other(std::string_view text) {
    Unexpected u(Kind::Other);
    u.text_ = text;
    return u;
  }

  Kind kind() const noexcept { return kind_; }
  // Appends the description, e.g. "integer `5`", "string \"abc\"", "sequence".
  void display(std::string& out) const;
  std::string to_string() const {
    std::string s;
    display(s);
    return s;
  }

  // Compares the kind and all slots, so unsigned_int(5) and signed_int(5) differ. A floating NaN
  // is unequal even to itself, as f_ is compared with the ordinary ==.
  friend bool operator==(const Unexpected&, const Unexpected&) = default;

 private:
  // Private, so that outside code has to go through a factory and cannot pair a kind with the
  // wrong slot.
  explicit Unexpected(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double f_ = 0;
  std::string text_;
};

}  // namespace vando::serde
