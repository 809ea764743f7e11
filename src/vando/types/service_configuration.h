// ServiceConfiguration: everything a declared service says about itself: its three names, the
// kind of dataset it produces, who may see it, how often it runs and which port it listens on.
//
// Displayed as seven "label=value" lines (the periodicity under the label "interval="), joined by
// "\n" with none after the last. Serialised as the struct "ServiceConfiguration" with the seven
// fields in declared order; that shape is what the print-configuration executor shows as JSON.
// Only writing is supported: a configuration is never read back.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "vando/serde/shape.h"
#include "vando/types/fully_qualified_name.h"
#include "vando/types/name.h"
#include "vando/types/periodicity.h"
#include "vando/types/port_number.h"
#include "vando/types/privacy.h"
#include "vando/types/storage.h"

namespace vando::types {

struct ServiceConfiguration {
  ClientName client;
  ProjectName project;
  ServiceName service;
  Storage storage;
  Privacy privacy;
  Periodicity periodicity;
  PortNumber listen;

  // The service's names as one value.
  FullyQualifiedName fully_qualified_name() const { return {client, project, service}; }

  // Appends the seven lines "client=", "project=", "service=", "storage=", "privacy=",
  // "interval=" and "listen=", each followed by the value's display text.
  void display(std::string& out) const;
  std::string to_string() const {
    std::string out;
    display(out);
    return out;
  }

  friend bool operator==(const ServiceConfiguration&, const ServiceConfiguration&) = default;
};

constexpr auto serde_shape(serde::ShapeOf<ServiceConfiguration>) {
  return serde::struct_shape("ServiceConfiguration",
                             serde::field("client", &ServiceConfiguration::client),
                             serde::field("project", &ServiceConfiguration::project),
                             serde::field("service", &ServiceConfiguration::service),
                             serde::field("storage", &ServiceConfiguration::storage),
                             serde::field("privacy", &ServiceConfiguration::privacy),
                             serde::field("periodicity", &ServiceConfiguration::periodicity),
                             serde::field("listen", &ServiceConfiguration::listen));
}

}  // namespace vando::types

// fmt support: the seven-line text.
template <>
struct fmt::formatter<vando::types::ServiceConfiguration> : fmt::formatter<std::string_view> {
  auto format(const vando::types::ServiceConfiguration& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
