// libical, loaded when the first rule set is parsed rather than when the program (or the Python
// module) is loaded: it brings ICU with it, whose loading took a large share of the module's
// import time. Only libical's declarations are compiled in; its functions are looked up here.
#pragma once

#include <libical/ical.h>

#include <string>

namespace vando::types {

struct IcalLibrary {
  decltype(&::icalparser_parse_string) parser_parse_string;
  decltype(&::icalcomponent_free) component_free;
  decltype(&::icalcomponent_isa) component_isa;
  decltype(&::icalcomponent_count_components) component_count_components;
  decltype(&::icalcomponent_get_first_property) component_get_first_property;
  decltype(&::icalcomponent_get_next_property) component_get_next_property;
  decltype(&::icalproperty_isa) property_isa;
  decltype(&::icalproperty_get_xlicerror) property_get_xlicerror;
  decltype(&::icalproperty_get_property_name) property_get_property_name;
  decltype(&::icalproperty_as_ical_string_r) property_as_ical_string_r;
  decltype(&::icalmemory_free_buffer) memory_free_buffer;
};

// The library, loaded on the first call, from any thread, and set to report its internal errors
// instead of aborting on them (it may be built to abort); never unloaded. Null when it cannot be
// loaded, with the reason in `why`.
const IcalLibrary* ical_library(std::string& why);

}  // namespace vando::types
