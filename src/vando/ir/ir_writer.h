// The writer of the in-memory value tree (ir.h): Serialiser builds one tree from any
// serialisable object, with SeqBuilder, MapBuilder and StructBuilder for the compound kinds.
// Most code needs only to_ir() (ir.h), which runs a Serialiser; these classes are for driving
// the writer step by step and looking at a builder's state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vando/error/result.h"
#include "vando/ir/ir.h"
#include "vando/serde/int128.h"
#include "vando/serde/ser.h"

namespace vando::ir {

class Serialiser;

// Builds a sequence, tuple, tuple struct or tuple variant. With a required length n it accepts
// at most n elements and end() fails with fewer. Opened by Serialiser; lives inside it.
class SeqBuilder final : public serde::SerializeSeq {
 public:
  SeqBuilder(Serialiser& owner, IntermediateRepresentation::Kind kind, std::string_view name,
             std::uint32_t variant_index, std::string_view variant,
             std::optional<std::size_t> required);

  // Writes `value` with a fresh Serialiser and keeps it. An element beyond the required length
  // is refused without being written.
  Result<void> serialize_element(serde::SerRef value) override;
  // Hands the finished tree to the owning Serialiser.
  Result<void> end() override;

  // The elements kept so far (also after a refused element).
  std::span<const IntermediateRepresentation> elements() const noexcept { return elements_; }

 private:
  Serialiser* owner_;
  IntermediateRepresentation::Kind kind_;
  std::uint32_t variant_index_;
  std::string_view name_;
  std::string_view variant_;
  std::optional<std::size_t> required_;
  bool ended_ = false;
  std::vector<IntermediateRepresentation> elements_;
};

// Builds a map. Keys and values alternate, starting with a key.
class MapBuilder final : public serde::SerializeMap {
 public:
  MapBuilder(Serialiser& owner, std::optional<std::size_t> required);

  Result<void> serialize_key(serde::SerRef key) override;
  Result<void> serialize_value(serde::SerRef value) override;
  Result<void> end() override;

  std::span<const IntermediateRepresentation::MapEntry> entries() const noexcept {
    return entries_;
  }

 private:
  Serialiser* owner_;
  std::optional<std::size_t> required_;
  bool ended_ = false;
  std::optional<IntermediateRepresentation> pending_key_;
  std::vector<IntermediateRepresentation::MapEntry> entries_;
};

// Builds a struct or struct variant. The required count is the number of field slots, skipped
// fields included.
class StructBuilder final : public serde::SerializeStruct {
 public:
  StructBuilder(Serialiser& owner, IntermediateRepresentation::Kind kind, std::string_view name,
                std::uint32_t variant_index, std::string_view variant, std::size_t required);

  Result<void> serialize_field(std::string_view name, serde::SerRef value) override;
  // Records a slot without a value.
  Result<void> skip_field(std::string_view name) override;
  Result<void> end() override;

  std::span<const IntermediateRepresentation::StructField> fields() const noexcept {
    return fields_;
  }

 private:
  Result<void> check_room() const;

  Serialiser* owner_;
  IntermediateRepresentation::Kind kind_;
  std::uint32_t variant_index_;
  std::string_view name_;
  std::string_view variant_;
  std::size_t required_;
  bool ended_ = false;
  std::vector<IntermediateRepresentation::StructField> fields_;
};

// A writer that builds one tree. Every error it returns is a boxed SerialisationError. Not
// movable: the builders it opens point back to it.
class Serialiser final : public serde::Serializer {
 public:
  Serialiser() = default;
  Serialiser(const Serialiser&) = delete;
  Serialiser& operator=(const Serialiser&) = delete;

  // The tree written, once a value was written completely (a builder's end() succeeded); leaves
  // this Serialiser without it.
  std::optional<IntermediateRepresentation> take() noexcept;

  Result<void> serialize_bool(bool v) override;
  Result<void> serialize_i8(std::int8_t v) override;
  Result<void> serialize_i16(std::int16_t v) override;
  Result<void> serialize_i32(std::int32_t v) override;
  Result<void> serialize_i64(std::int64_t v) override;
  Result<void> serialize_i128(serde::i128 v) override;
  Result<void> serialize_u8(std::uint8_t v) override;
  Result<void> serialize_u16(std::uint16_t v) override;
  Result<void> serialize_u32(std::uint32_t v) override;
  Result<void> serialize_u64(std::uint64_t v) override;
  Result<void> serialize_u128(serde::u128 v) override;
  Result<void> serialize_f32(float v) override;
  Result<void> serialize_f64(double v) override;
  Result<void> serialize_char(char32_t v) override;
  Result<void> serialize_str(std::string_view v) override;
  Result<void> serialize_bytes(std::span<const std::uint8_t> v) override;
  Result<void> serialize_none() override;
  Result<void> serialize_some(serde::SerRef value) override;
  Result<void> serialize_unit() override;
  Result<void> serialize_unit_struct(std::string_view name) override;
  Result<void> serialize_unit_variant(std::string_view name, std::uint32_t index,
                                      std::string_view variant) override;
  Result<void> serialize_newtype_struct(std::string_view name, serde::SerRef value) override;
  Result<void> serialize_newtype_variant(std::string_view name, std::uint32_t index,
                                         std::string_view variant, serde::SerRef value) override;
  Result<serde::SerializeSeq*> serialize_seq(std::optional<std::size_t> length) override;
  Result<serde::SerializeSeq*> serialize_tuple(std::size_t length) override;
  Result<serde::SerializeSeq*> serialize_tuple_struct(std::string_view name,
                                                      std::size_t length) override;
  Result<serde::SerializeSeq*> serialize_tuple_variant(std::string_view name, std::uint32_t index,
                                                       std::string_view variant,
                                                       std::size_t length) override;
  // A length above MapBuilderError::kMaximumSize fails at once.
  Result<serde::SerializeMap*> serialize_map(std::optional<std::size_t> length) override;
  Result<serde::SerializeStruct*> serialize_struct(std::string_view name,
                                                   std::size_t length) override;
  Result<serde::SerializeStruct*> serialize_struct_variant(std::string_view name,
                                                           std::uint32_t index,
                                                           std::string_view variant,
                                                           std::size_t length) override;

 private:
  friend class SeqBuilder;
  friend class MapBuilder;
  friend class StructBuilder;

  // Fails unless nothing was written yet: a Serialiser takes exactly one value.
  Result<void> check_unused() const;
  Result<void> put(IntermediateRepresentation tree);
  Result<serde::SerializeSeq*> open_seq(IntermediateRepresentation::Kind kind,
                                        std::string_view name, std::uint32_t index,
                                        std::string_view variant,
                                        std::optional<std::size_t> length);
  Result<serde::SerializeStruct*> open_struct(IntermediateRepresentation::Kind kind,
                                              std::string_view name, std::uint32_t index,
                                              std::string_view variant, std::size_t length);

  std::optional<IntermediateRepresentation> tree_;
  std::variant<std::monostate, SeqBuilder, MapBuilder, StructBuilder> builder_;
};

}  // namespace vando::ir
