#include "vando/serde/de_error.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "vando/serde/unexpected.h"
#include "vando/sys/utf8.h"

namespace vando::serde {

namespace {

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  std::string s = fmt::format("{}", v);
  // A float always reads as one: 1 is written "1.0".
  if (s.find_first_of(".eE") == std::string::npos) s.append(".0");
  out.append(s);
}

}  // namespace

void Unexpected::display(std::string& out) const {
  switch (kind_) {
    case Kind::Bool:
      out.append(u_ ? "boolean `true`" : "boolean `false`");
      return;
    case Kind::Unsigned:
      fmt::format_to(std::back_inserter(out), "integer `{}`", u_);
      return;
    case Kind::Signed:
      fmt::format_to(std::back_inserter(out), "integer `{}`", i_);
      return;
    case Kind::Float:
      out.append("floating point `");
      append_float(out, f_);
      out.push_back('`');
      return;
    case Kind::Char: {
      char buf[sys::kMaxUtf8Length];
      out.append("character `").append(buf, sys::encode_utf8(static_cast<char32_t>(u_), buf));
      out.push_back('`');
      return;
    }
    case Kind::Str:
      out.append("string ");
      debug_quoted(out, text_);
      return;
    case Kind::Bytes:
      out.append("byte array");
      return;
    case Kind::Unit:
      out.append("unit value");
      return;
    case Kind::Option:
      out.append("Option value");
      return;
    case Kind::NewtypeStruct:
      out.append("newtype struct");
      return;
    case Kind::Seq:
      out.append("sequence");
      return;
    case Kind::Map:
      out.append("map");
      return;
    case Kind::Enum:
      out.append("enum");
      return;
    case Kind::UnitVariant:
      out.append("unit variant");
      return;
    case Kind::NewtypeVariant:
      out.append("newtype variant");
      return;
    case Kind::TupleVariant:
      out.append("tuple variant");
      return;
    case Kind::StructVariant:
      out.append("struct variant");
      return;
    case Kind::Other:
      out.append(text_);
      return;
  }
}

void append_one_of(std::string& out, std::span<const std::string_view> names) {
  if (names.size() == 1) {
    fmt::format_to(std::back_inserter(out), "`{}`", names[0]);
  } else if (names.size() == 2) {
    fmt::format_to(std::back_inserter(out), "`{}` or `{}`", names[0], names[1]);
  } else {
    out.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out.append(", ");
      fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
    }
  }
}

DeError DeError::custom(std::string message) { return DeError(Kind::Custom, std::move(message)); }

DeError DeError::invalid_type(const Unexpected& unexpected, std::string_view expected) {
  std::string t = "invalid type: ";
  unexpected.display(t);
  t.append(", expected ").append(expected);
  return DeError(Kind::InvalidType, std::move(t));
}

DeError DeError::invalid_value(const Unexpected& unexpected, std::string_view expected) {
  std::string t = "invalid value: ";
  unexpected.display(t);
  t.append(", expected ").append(expected);
  return DeError(Kind::InvalidValue, std::move(t));
}

DeError DeError::invalid_length(std::size_t length, std::string_view expected) {
  return DeError(Kind::InvalidLength,
                 fmt::format("invalid length {}, expected {}", length, expected));
}

DeError DeError::unknown_variant(std::string_view variant,
                                 std::span<const std::string_view> expected) {
  std::string t = fmt::format("unknown variant `{}`, ", variant);
  if (expected.empty()) {
    t.append("there are no variants");
  } else {
    t.append("expected ");
    append_one_of(t, expected);
  }
  return DeError(Kind::UnknownVariant, std::move(t));
}

DeError DeError::unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  std::string t = fmt::format("unknown field `{}`, ", field);
  if (expected.empty()) {
    t.append("there are no fields");
  } else {
    t.append("expected ");
    append_one_of(t, expected);
  }
  return DeError(Kind::UnknownField, std::move(t));
}

DeError DeError::missing_field(std::string_view field) {
  return DeError(Kind::MissingField, fmt::format("missing field `{}`", field));
}

DeError DeError::duplicate_field(std::string_view field) {
  return DeError(Kind::DuplicateField, fmt::format("duplicate field `{}`", field));
}

void DeError::debug(std::string& out) const {
  static constexpr std::string_view kNames[] = {"Custom",        "InvalidType",    "InvalidValue",
                                                "InvalidLength", "UnknownVariant", "UnknownField",
                                                "MissingField",  "DuplicateField"};
  out.append(kNames[static_cast<int>(kind_)]).push_back('(');
  debug_quoted(out, text_);
  out.push_back(')');
}

}  // namespace vando::serde
