// The enum access of a self-describing reader for a variant given by its name alone (a string):
// only a unit variant. The name is read through the reader's own key reader `KeyReader`, a
// Deserializer constructible from the name.
#pragma once

#include <span>
#include <string_view>

#include "vando/serde/de.h"
#include "vando/serde/de_error.h"
#include "vando/serde/unexpected.h"

namespace vando::serde {

template <class KeyReader>
class UnitVariantAccess final : public EnumAccess, public VariantAccess {
 public:
  explicit UnitVariantAccess(std::string_view name) : name_(name) {}

  Result<VariantAccess*> variant(Seed seed) override {
    KeyReader d(name_);
    VANDO_TRY(seed(d));
    return static_cast<VariantAccess*>(this);
  }
  Result<void> unit_variant() override { return {}; }
  Result<void> newtype_variant(Seed) override {
    return fail(DeError::invalid_type(Unexpected::unit_variant(), "newtype variant"));
  }
  Result<void> tuple_variant(std::size_t, Visitor&) override {
    return fail(DeError::invalid_type(Unexpected::unit_variant(), "tuple variant"));
  }
  Result<void> struct_variant(std::span<const std::string_view>, Visitor&) override {
    return fail(DeError::invalid_type(Unexpected::unit_variant(), "struct variant"));
  }

 private:
  std::string_view name_;
};

}  // namespace vando::serde
