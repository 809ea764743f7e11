// Storage: the kind of dataset a service produces, none or a stream of records.
//
// Parsed case-insensitively from "none" or "stream"; displayed as "None" or "Stream" (padded when
// a width is asked for); serialised as the unit variants "None" and "Stream" (indices 0, 1).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vando/error/error.h"
#include "vando/error/result.h"
#include "vando/serde/shape.h"

namespace vando::types {

enum class Storage : std::uint8_t {
  None = 0,
  Stream = 1,
};

// "None" or "Stream"; also the serialised variant names.
constexpr std::string_view display(Storage s) noexcept {
  return s == Storage::Stream ? "Stream" : "None";
}
constexpr std::string_view variant_name(Storage s) noexcept { return display(s); }

// A text that names no Storage variant.
class ParseStorageError final : public ErrorType<ParseStorageError> {
 public:
  static constexpr std::string_view kTypeName = "vando_types::storage::ParseStorageError";
  // "Matching variant not found".
  void display(std::string& out) const override { out.append("Matching variant not found"); }
  void debug(std::string& out) const override { out.append("VariantNotFound"); }
  friend bool operator==(const ParseStorageError&, const ParseStorageError&) noexcept {
    return true;
  }
};

// Parses "none" or "stream" in any mix of ASCII case.
Result<Storage, ParseStorageError> storage_from_str(std::string_view s) noexcept;

constexpr auto serde_shape(serde::ShapeOf<Storage>) {
  return serde::unit_enum_shape<Storage>("Storage", {"None", "Stream"});
}

}  // namespace vando::types

// fmt support: the display text, honouring width, fill and alignment ("{:>8}" gives
// "  Stream").
template <>
struct fmt::formatter<vando::types::Storage> : fmt::formatter<std::string_view> {
  auto format(vando::types::Storage v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(display(v), ctx);
  }
};
