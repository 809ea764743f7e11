// FullyQualifiedName: the client, project and service names that together identify a service.
//
// Displayed as "client-project-service" (names never contain '-', so the text is unambiguous;
// there is no parser for it). Serialised as the struct "FullyQualifiedName" with the fields
// client, project and service; read from the map form (unknown keys skipped, missing or repeated
// keys refused) or the sequence form (three names in field order).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "vando/serde/shape.h"
#include "vando/types/name.h"

namespace vando::types {

struct FullyQualifiedName {
  ClientName client;
  ProjectName project;
  ServiceName service;

  // Appends "client-project-service".
  void display(std::string& out) const;
  std::string to_string() const {
    std::string out;
    display(out);
    return out;
  }

  friend bool operator==(const FullyQualifiedName&, const FullyQualifiedName&) = default;
};

constexpr auto serde_shape(serde::ShapeOf<FullyQualifiedName>) {
  return serde::struct_shape("FullyQualifiedName",
                             serde::field("client", &FullyQualifiedName::client),
                             serde::field("project", &FullyQualifiedName::project),
                             serde::field("service", &FullyQualifiedName::service));
}

}  // namespace vando::types

// fmt support: "client-project-service" (width and fill are honoured).
template <>
struct fmt::formatter<vando::types::FullyQualifiedName> : fmt::formatter<std::string_view> {
  auto format(const vando::types::FullyQualifiedName& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
