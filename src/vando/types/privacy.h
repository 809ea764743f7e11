// Privacy: how visible a service's dataset is to requesters outside it.
//
// Parsed case-insensitively from "public", "client" or "project"; displayed in lower case;
// serialised as the unit variants "Public", "Client" and "Project" (indices 0, 1, 2).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "vando/error/basic_error.h"
#include "vando/error/result.h"
#include "vando/serde/shape.h"

namespace vando::types {

enum class Privacy : std::uint8_t {
  Public = 0,
  Client = 1,
  Project = 2,
};

// "public", "client" or "project".
constexpr std::string_view display(Privacy p) noexcept {
  switch (p) {
    case Privacy::Public:
      return "public";
    case Privacy::Client:
      return "client";
    case Privacy::Project:
      return "project";
  }
  return "";
}

// "Public", "Client" or "Project".
constexpr std::string_view variant_name(Privacy p) noexcept {
  switch (p) {
    case Privacy::Public:
      return "Public";
    case Privacy::Client:
      return "Client";
    case Privacy::Project:
      return "Project";
  }
  return "";
}

// Parses the display text in any mix of ASCII case. Anything else fails with
// "Unknown privacy: " followed by `s` as given.
Result<Privacy, BasicVANDOError> privacy_from_str(std::string_view s);

constexpr auto serde_shape(serde::ShapeOf<Privacy>) {
  return serde::unit_enum_shape<Privacy>("Privacy", {"Public", "Client", "Project"});
}

}  // namespace vando::types

// fmt support: the display text, written as is (a width or fill request is accepted but has no
// effect, unlike Storage).
template <>
struct fmt::formatter<vando::types::Privacy> : fmt::formatter<std::string_view> {
  auto format(vando::types::Privacy v, fmt::format_context& ctx) const {
    auto text = display(v);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
