/*
 * Loads libical once per process and fills a table of its function pointers. All lookups share one
 * reason string, and whether that string is empty decides if callers get the table or a failure.
 */
#include "vando/types/ical_library.h"

#include <utility>

#include "vando/sys/shared_library.h"

namespace vando::types {

namespace {

constexpr const char* kSoname = "libical.so.3";

struct Loaded {
  IcalLibrary library{};
  std::string why;  // empty when loaded
};

Loaded load() {
  Loaded loaded;
  // This handle goes out of scope without a dlclose, so the pointers copied into the table stay
  // usable.
  Result<sys::SharedLibrary, std::string> ical = sys::SharedLibrary::open(kSoname);
  if (!ical) {
    loaded.why = std::move(ical).error();
    return loaded;
  }
  IcalLibrary& l = loaded.library;
  std::string& why = loaded.why;
  decltype(&::icalerror_set_errors_are_fatal) set_errors_are_fatal = nullptr;
  // The results can be ignored because look_up records the first missing name in why and leaves it
  // alone afterwards.
  ical->look_up("icalerror_set_errors_are_fatal", set_errors_are_fatal, why);
  ical->look_up("icalparser_parse_string", l.parser_parse_string, why);
  ical->look_up("icalcomponent_free", l.component_free, why);
  ical->look_up("icalcomponent_isa", l.component_isa, why);
  ical->look_up("icalcomponent_count_components", l.component_count_components, why);
  ical->look_up("icalcomponent_get_first_property", l.component_get_first_property, why);
  ical->look_up("icalcomponent_get_next_property", l.component_get_next_property, why);
  ical->look_up("icalproperty_isa", l.property_isa, why);
  ical->look_up("icalproperty_get_xlicerror", l.property_get_xlicerror, why);
  ical->look_up("icalproperty_get_property_name", l.property_get_property_name, why);
  ical->look_up("icalproperty_as_ical_string_r", l.property_as_ical_string_r, why);
  ical->look_up("icalmemory_free_buffer", l.memory_free_buffer, why);
  // A bad rule set must only ever be reported: once, before the first parse.
  if (why.empty()) set_errors_are_fatal(0);
  return loaded;
}

}  // namespace

const IcalLibrary* ical_library(std::string& why) {
  // Initialised once even when first calls race; a failed load is kept too, so later calls repeat
  // its reason without trying again.
  static const Loaded loaded = load();
  if (!loaded.why.empty()) {
    why = loaded.why;
    return nullptr;
  }
  return &loaded.library;
}

}  // namespace vando::types
