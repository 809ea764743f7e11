// The enumeration class Storage: NoStorage (the native variant None) and Stream.
#include "py/boundary/enum_class.h"
#include "py/types/py_types.h"
#include "py/types/value_or_str.h"

namespace vando::py {
namespace {

struct StorageTraits {
  using Value = types::Storage;
  static constexpr PyTypeObject* ModuleState::* kClass = &ModuleState::storage;
  static constexpr const char* kClassName = "Storage";
  // The first name differs from the native None because None is a Python keyword: `Storage.None`
  // would be a syntax error.
  static constexpr std::array<std::string_view, 2> kVariants = {"NoStorage", "Stream"};
  static constexpr auto kIntRule = enum_class::IntRule::IntOnly;
  static std::string_view display(Value v) { return types::display(v); }
  // Accepted spellings come from storage_from_str, so changing a name in kVariants does not change
  // which strings storage_arg takes.
  static auto parse(std::string_view s) { return types::storage_from_str(s); }
};

using StorageClass = enum_class::EnumClass<StorageTraits>;

}  // namespace

PyTypeObject* create_storage_kind_type(PyObject* module) {
  return StorageClass::create(module, "builtins.Storage",
                              "The type of dataset the service will produce.");
}

std::optional<types::Storage> storage_arg(const ModuleState& state, PyObject* obj,
                                          const char* argument) {
  // An instance of state.storage never reaches the parser; StorageTraits::parse runs only for a
  // str.
  return value_or_str<types::Storage>(state, state.storage, "Storage", obj, argument,
                                      StorageTraits::parse);
}

PyObject* storage_to_py(const ModuleState& state, types::Storage v) {
  return box(state.storage, v);
}

}  // namespace vando::py
