// NeverSchema: the schema kind "never", for records that cannot exist.
//
// Its serialised form is the unit struct "NeverSchema" (null in JSON), its debug text
// "NeverSchema". Its record type, NeverRecord, has no values: serialising a record under it and
// decoding a stored value under it always fail.
#pragma once

#include <string>
#include <string_view>

#include "vando/error/result.h"
#include "vando/schema/record_ref.h"
#include "vando/serde/de.h"
#include "vando/serde/ser.h"

namespace vando::schema {

// The record type of the never kind: no value of it can be made.
class NeverRecord {
 private:
  NeverRecord() = default;
};

template <>
inline constexpr std::string_view kRecordTypeName<NeverRecord> =
    "vando_storage::record::schema::never::Never";

struct NeverSchema {
  static constexpr std::string_view kKindName = "never";
  static constexpr std::string_view kTypeName = "vando_storage::record::schema::never::NeverSchema";
  using Record = NeverRecord;

  // Always fails: "invalid value: anything, expected nothing".
  Result<void> serialise_value(const NeverRecord& record, serde::Serializer& s) const;
  // Always fails: whatever the reader holds is the invalid-type error "..., expected nothing"
  // (or the reader's own error when it cannot say what it holds).
  Result<NeverRecord> deserialize_value(serde::Deserializer& d, const NeverSchema& writer) const;

  void debug(std::string& out) const { out.append("NeverSchema"); }
  friend bool operator==(const NeverSchema&, const NeverSchema&) = default;
};

}  // namespace vando::schema

template <>
struct vando::serde::Serialize<vando::schema::NeverSchema> {
  static Result<void> serialize(const vando::schema::NeverSchema&, Serializer& s) {
    return s.serialize_unit_struct("NeverSchema");
  }
};
// Reads the unit struct "NeverSchema" (a unit).
template <>
struct vando::serde::Deserialize<vando::schema::NeverSchema> {
  static Result<vando::schema::NeverSchema> deserialize(Deserializer& d);
};
