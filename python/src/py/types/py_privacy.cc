// The enumeration class Privacy: Public, Client, Project.
#include "py/boundary/enum_class.h"
#include "py/types/py_types.h"
#include "py/types/value_or_str.h"

namespace vando::py {
namespace {

// EnumClass takes its description of the class from here. The texts a str argument may hold are
// decided by privacy_from_str, not by kVariants.
struct PrivacyTraits {
  using Value = types::Privacy;
  static constexpr PyTypeObject* ModuleState::* kClass = &ModuleState::privacy;
  static constexpr const char* kClassName = "Privacy";
  static constexpr std::array<std::string_view, 3> kVariants = {"Public", "Client", "Project"};
  static constexpr auto kIntRule = enum_class::IntRule::IntOnly;
  static std::string_view display(Value v) { return types::display(v); }
  // The result must test false on rejection and offer error(), because privacy_arg hands this
  // function to value_or_str, which relies on both.
  static auto parse(std::string_view s) { return types::privacy_from_str(s); }
};

using PrivacyClass = enum_class::EnumClass<PrivacyTraits>;

}  // namespace

PyTypeObject* create_privacy_type(PyObject* module) {
  return PrivacyClass::create(module, "builtins.Privacy",
                              "How visible the service's dataset should be to external "
                              "requesters.");
}

std::optional<types::Privacy> privacy_arg(const ModuleState& state, PyObject* obj,
                                          const char* argument) {
  // state.privacy has to be set before the first call: obj is checked against that class first,
  // and only an object that fails the check is tried as text.
  return value_or_str<types::Privacy>(state, state.privacy, "Privacy", obj, argument,
                                      PrivacyTraits::parse);
}

PyObject* privacy_to_py(const ModuleState& state, types::Privacy v) {
  return box(state.privacy, v);
}

}  // namespace vando::py
