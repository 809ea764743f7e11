// Name: the full name of an Avro named type (record, enum, fixed), as a simple name within an
// optional namespace, and the naming rules.
//
// A simple name matches [A-Za-z_][A-Za-z0-9_]*; a namespace is empty (the null namespace) or
// simple names joined by dots. The full name is "namespace.name", or the name alone in the null
// namespace. Names compare and order by their full name.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "vando/error/result.h"

namespace vando::avro {

// Whether `s` is a simple name: [A-Za-z_][A-Za-z0-9_]*.
bool is_valid_name(std::string_view s) noexcept;
// Whether `s` is empty or simple names joined by single dots.
bool is_valid_namespace(std::string_view s) noexcept;

class Name {
 public:
  // `name` must be a simple name and `space` a namespace; fails with a SchemaError
  // (InvalidName) "invalid name '...'" or "invalid namespace '...'".
  static Result<Name> make(std::string_view name, std::string_view space = {});
  // A name as a declaration writes it: one with a dot is a full name (the part after the last
  // dot is the simple name, the rest its namespace, and `space` is not used); one without a dot
  // is a simple name within `space`. Fails as make() does.
  static Result<Name> resolve(std::string_view name, std::string_view space);

  // The simple name.
  std::string_view name() const noexcept { return std::string_view(full_).substr(name_pos_); }
  // The namespace; empty for the null namespace.
  std::string_view space() const noexcept {
    return name_pos_ == 0 ? std::string_view() : std::string_view(full_).substr(0, name_pos_ - 1);
  }
  const std::string& fullname() const noexcept { return full_; }

  friend bool operator==(const Name& a, const Name& b) noexcept { return a.full_ == b.full_; }
  friend std::strong_ordering operator<=>(const Name& a, const Name& b) noexcept {
    return a.full_ <=> b.full_;
  }

 private:
  Name(std::string full, std::size_t name_pos) : full_(std::move(full)), name_pos_(name_pos) {}

  std::string full_;
  std::size_t name_pos_;  // where the simple name starts in full_
};

}  // namespace vando::avro
