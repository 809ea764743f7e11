#include "vando/schema/never_schema.h"

namespace vando::schema {

namespace {

// Accepts nothing at all.
class NothingVisitor final : public serde::Visitor {
 public:
  std::string expecting() const override { return "nothing"; }
};

}  // namespace

Result<void> NeverSchema::serialise_value(const NeverRecord&, serde::Serializer&) const {
  return fail(serde::SerCustomError("invalid value: anything, expected nothing"));
}

Result<NeverRecord> NeverSchema::deserialize_value(serde::Deserializer& d,
                                                   const NeverSchema&) const {
  NothingVisitor v;
  VANDO_TRY(d.deserialize_any(v));
  // No visit of NothingVisitor succeeds, so a reader that reports success did not call it.
  return fail(serde::DeError::custom("invalid value: anything, expected nothing"));
}

}  // namespace vando::schema

vando::Result<vando::schema::NeverSchema>
vando::serde::Deserialize<vando::schema::NeverSchema>::deserialize(Deserializer& d) {
  struct V final : Visitor {
    std::string expecting() const override { return "unit struct NeverSchema"; }
    Result<void> visit_unit() override { return {}; }
  } v;
  VANDO_TRY(d.deserialize_unit_struct("NeverSchema", v));
  return schema::NeverSchema{};
}
