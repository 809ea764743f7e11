// The tree's reader: IrDeserializer answers any decoding routine from a tree held by
// reference.
#include <algorithm>
#include <utility>

#include "vando/ir/ir.h"
#include "vando/ir/ir_payload.h"

namespace vando::ir {

using IR = IntermediateRepresentation;
using Kind = IR::Kind;

namespace {

using detail::payload;
using DE = DeserialisationError;

// Errors that the tree's own readers and accessors produce; a visitor that returns one passes
// it on unchanged instead of failing by itself.
bool is_reader_error(const VANDOError& e) {
  // These nine types are the same nine that finish_error handles before its final switch, so the
  // two lists have to stay in step. A type added only here would be passed on by tuple_variant and
  // struct_variant, and finish_error would then wrap it as a visitor's own failure.
  return e.is<DE>() || e.is<SeqAccessError>() || e.is<MapAccessError>() ||
         e.is<StructAccessError>() || e.is<NewTypeStructDeserialisationError>() ||
         e.is<UnitVariantDeserialisationError>() || e.is<NewTypeVariantDeserialisationError>() ||
         e.is<TupleVariantDeserialisationError>() || e.is<StructVariantDeserialisationError>();
}

// REQUIRES: e.is<E>(), since the downcast result is dereferenced unchecked. The content is moved
// out, so the caller must not use `e` afterwards; finish_error returns straight after each call.
template <class E>
E take(VANDOError& e) {
  return std::move(*e.downcast<E>());
}

// The default also serves kinds that are not sequences: a SeqAccessError that surfaces while a map
// is being read still becomes a SeqError.
DE seq_kind_error(Kind kind, SeqAccessError e) {
  switch (kind) {
    case Kind::Tuple:
      return DE(DE::TupleError{std::move(e)});
    case Kind::TupleStruct:
      return DE(DE::TupleStructError{std::move(e)});
    default:
      return DE(DE::SeqError{std::move(e)});
  }
}

// The error that reading a tree of `kind` reports when its visitor failed with `e`: an error of
// the tree's readers is passed on (in the DeserialisationError alternative of its kind); any
// other is the visitor's own failure, wrapped in the visitor alternative of the kind being read.
VANDOError finish_error(VANDOError e, Kind kind) {
  // This test comes first because a DeserialisationError is already finished: a nested
  // IrDeserializer wrapped it at its own level. Wrapping it again here would bury the nested
  // tree's report one layer deeper.
  if (e.is<DE>()) {
    // A newtype struct's visitor reads the nested tree: that tree's error is the inner error.
    if (kind == Kind::NewTypeStruct) {
      // This is the one kind that adds a layer to a finished error. visit_tree hands the nested
      // deserializer straight to the visitor, with no accessor in between to record that the
      // failure came from inside.
      return DE(DE::NewTypeStructError{NewTypeStructDeserialisationError(
          NewTypeStructDeserialisationError::InnerError{std::move(e)})});
    }
    // MapAccessor::next_value relies on this line: a value's finished error leaves the map without
    // a MapError around it.
    return e;
  }
  // From here on the alternative follows the error's type. `kind` matters only to tell the three
  // sequence shapes apart.
  if (e.is<SeqAccessError>()) return seq_kind_error(kind, take<SeqAccessError>(e));
  if (e.is<MapAccessError>()) return DE(DE::MapError{take<MapAccessError>(e)});
  if (e.is<StructAccessError>()) return DE(DE::StructError{take<StructAccessError>(e)});
  if (e.is<NewTypeStructDeserialisationError>()) {
    return DE(DE::NewTypeStructError{take<NewTypeStructDeserialisationError>(e)});
  }
  // The four variant errors come from EnumAccessor or from variant_shape_error. For example,
  // asking a TupleVariant tree for a newtype gives AsNewType, which ends up here as a
  // TupleVariantError.
  if (e.is<UnitVariantDeserialisationError>()) {
    return DE(DE::UnitVariantError{take<UnitVariantDeserialisationError>(e)});
  }
  if (e.is<NewTypeVariantDeserialisationError>()) {
    return DE(DE::NewTypeVariantError{take<NewTypeVariantDeserialisationError>(e)});
  }
  if (e.is<TupleVariantDeserialisationError>()) {
    return DE(DE::TupleVariantError{take<TupleVariantDeserialisationError>(e)});
  }
  if (e.is<StructVariantDeserialisationError>()) {
    return DE(DE::StructVariantError{take<StructVariantDeserialisationError>(e)});
  }
  // Only errors that is_reader_error would reject get this far, so `e` is the visitor's own. It is
  // nested as a VisitorError inside the access error of the kind, which gives it the same outer
  // layer as the errors handled above.
  switch (kind) {
    case Kind::Seq:
    case Kind::Tuple:
    case Kind::TupleStruct:
      return seq_kind_error(kind, SeqAccessError(SeqAccessError::VisitorError{std::move(e)}));
    case Kind::Map:
      return DE(DE::MapError{MapAccessError(MapAccessError::VisitorError{std::move(e)})});
    case Kind::Struct:
      return DE(DE::StructError{StructAccessError(StructAccessError::VisitorError{std::move(e)})});
    case Kind::NewTypeStruct:
      return DE(DE::NewTypeStructError{NewTypeStructDeserialisationError(
          NewTypeStructDeserialisationError::VisitorError{std::move(e)})});
    case Kind::UnitVariant:
      return DE(DE::UnitVariantError{UnitVariantDeserialisationError(
          UnitVariantDeserialisationError::VisitorError{std::move(e)})});
    case Kind::NewTypeVariant:
      return DE(DE::NewTypeVariantError{NewTypeVariantDeserialisationError(
          NewTypeVariantDeserialisationError::VisitorError{std::move(e)})});
    case Kind::TupleVariant:
      return DE(DE::TupleVariantError{TupleVariantDeserialisationError(
          TupleVariantDeserialisationError::VisitorError{std::move(e)})});
    case Kind::StructVariant:
      return DE(DE::StructVariantError{StructVariantDeserialisationError(
          StructVariantDeserialisationError::VisitorError{std::move(e)})});
    // Scalars, strings, bytes, options, units and unit structs have no access error of their own,
    // so the failure sits directly in the DeserialisationError.
    default:
      return DE(DE::VisitorError{std::move(e)});
  }
}

// The "variant error" of the shape of a variant tree of `kind`, wrapping `inner`.
VANDOError variant_shape_error(Kind kind, VANDOError inner) {
  // REQUIRES: `kind` is one of the four variant kinds, because the default stands for
  // StructVariant. Both callers hold a VariantHead by then, which only those kinds yield. The
  // result is still unfinished and needs finish_error to become a DeserialisationError.
  switch (kind) {
    case Kind::UnitVariant:
      return UnitVariantDeserialisationError(
          UnitVariantDeserialisationError::VariantError{std::move(inner)});
    case Kind::NewTypeVariant:
      return NewTypeVariantDeserialisationError(
          NewTypeVariantDeserialisationError::VariantError{std::move(inner)});
    case Kind::TupleVariant:
      return TupleVariantDeserialisationError(
          TupleVariantDeserialisationError::VariantError{std::move(inner)});
    default:
      return StructVariantDeserialisationError(
          StructVariantDeserialisationError::VariantError{std::move(inner)});
  }
}

// The enum name, variant index and variant name of a variant tree.
struct VariantHead {
  // Both names are views, not copies, so a head must not outlive the strings they point to.
  std::string_view name;
  std::uint32_t index;
  std::string_view variant;
};

// Returns nullopt for any tree that is not a variant; deserialize_enum uses that to fall back to
// deserialize_any. The four payload types are distinct, so each needs its own case even though the
// bodies read alike.
std::optional<VariantHead> variant_head(const IR& tree) {
  switch (tree.kind()) {
    case Kind::UnitVariant: {
      const auto& v = payload<IR::UnitVariant>(tree);
      return VariantHead{v.name, v.variant_index, v.variant};
    }
    case Kind::NewTypeVariant: {
      const auto& v = payload<IR::NewTypeVariant>(tree);
      return VariantHead{v.name, v.variant_index, v.variant};
    }
    case Kind::TupleVariant: {
      const auto& v = payload<IR::TupleVariant>(tree);
      return VariantHead{v.name, v.variant_index, v.variant};
    }
    case Kind::StructVariant: {
      const auto& v = payload<IR::StructVariant>(tree);
      return VariantHead{v.name, v.variant_index, v.variant};
    }
    default:
      return std::nullopt;
  }
}

// Reads a variant's identifier: its name as text, its index for integer requests.
class VariantIdentifierReader final : public serde::Deserializer {
 public:
  // Keeps a reference, so the head must outlive the reader. EnumAccessor::variant builds the
  // reader on its stack and uses it for a single seed call.
  explicit VariantIdentifierReader(const VariantHead& head) : head_(head) {}
  Result<void> deserialize_any(serde::Visitor& v) override { return v.visit_str(head_.variant); }
  // All four unsigned requests hand over the full 32-bit index without narrowing it. An index of
  // 300 reaches a visitor that asked for u8 as 300, not cut down to 44, so the visitor can still
  // see that it does not fit.
  Result<void> deserialize_u8(serde::Visitor& v) override { return v.visit_u32(head_.index); }
  Result<void> deserialize_u16(serde::Visitor& v) override { return v.visit_u32(head_.index); }
  Result<void> deserialize_u32(serde::Visitor& v) override { return v.visit_u32(head_.index); }
  Result<void> deserialize_u64(serde::Visitor& v) override { return v.visit_u32(head_.index); }
  // An identifier that is itself decoded as an enum gets the variant's name as text. The enum name
  // and variant list of the request are not consulted.
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                serde::Visitor& v) override {
    return deserialize_any(v);
  }

 private:
  const VariantHead& head_;
};

// Reads a struct field's name as text.
class FieldNameReader final : public serde::Deserializer {
 public:
  explicit FieldNameReader(std::string_view name) : name_(name) {}
  Result<void> deserialize_any(serde::Visitor& v) override { return v.visit_str(name_); }
  // A field identifier decoded as an enum is answered with the field's name as text, like any
  // other request.
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                serde::Visitor& v) override {
    return deserialize_any(v);
  }

 private:
  std::string_view name_;
};

// Walks borrowed elements in order. pos_ counts the elements read successfully, and unread_error
// and size_hint both depend on that meaning.
class SeqAccessor final : public serde::SeqAccess {
 public:
  explicit SeqAccessor(std::span<const IR> elements) : elements_(elements) {}

  Result<bool> next_element(serde::Seed seed) override {
    // Running out is a plain false, not an error, and stays false on repeated calls. A visitor
    // that needs more elements has to report the shortage itself; unread_error covers only the
    // opposite case.
    if (pos_ == elements_.size()) return false;
    IrDeserializer d(elements_[pos_]);
    if (auto r = seed(d); !r) {
      // pos_ has not moved yet, so it is the index of the failing element: a bad second element is
      // reported at 1. If a visitor swallows this error and stops, the element still counts as
      // unread and visit_elements fails with a length error.
      return fail(SeqAccessError(SeqAccessError::ElementError{std::move(r).error(), pos_}));
    }
    ++pos_;
    return true;
  }
  std::optional<std::size_t> size_hint() const override { return elements_.size() - pos_; }

  // The length error when the visitor left elements unread.
  std::optional<SeqAccessError> unread_error() const {
    // With three elements of which the visitor took two, this gives InvalidLength{2, 3}. An empty
    // sequence that was never asked for an element is complete, as 0 equals 0.
    if (pos_ == elements_.size()) return std::nullopt;
    return SeqAccessError(SeqAccessError::InvalidLength{pos_, elements_.size()});
  }

 private:
  std::span<const IR> elements_;
  std::size_t pos_ = 0;
};

// Enforces strict alternation of key and value. pos_ stays on an entry while its key is out, and
// moves on only when the value is asked for.
class MapAccessor final : public serde::MapAccess {
 public:
  explicit MapAccessor(std::span<const IR::MapEntry> entries) : entries_(entries) {}

  Result<bool> next_key(serde::Seed seed) override {
    // A second key in a row is refused here, whereas StructAccessor moves on to the next field
    // instead. A visitor that does not want a value must still take it, for instance with an
    // ignoring seed.
    if (key_taken_) return fail(MapAccessError(MapAccessError::KeyBeforeValue{pos_}));
    if (pos_ == entries_.size()) return false;
    IrDeserializer d(entries_[pos_].key);
    if (auto r = seed(d); !r) {
      // Neither pos_ nor key_taken_ has changed, so the accessor still stands before this same
      // key.
      return fail(MapAccessError(MapAccessError::KeyError{std::move(r).error()}));
    }
    key_taken_ = true;
    return true;
  }

  // A value's own error is passed on as the nested tree reported it.
  Result<void> next_value(serde::Seed seed) override {
    if (!key_taken_) {
      // Separates two misuses: asking for a value after the last entry, or in an empty map, and
      // asking for one while an entry is left but its key was not read.
      if (pos_ == entries_.size()) return fail(MapAccessError(MapAccessError::ValuePastEnd{}));
      return fail(MapAccessError(MapAccessError::ValueBeforeKey{pos_}));
    }
    IrDeserializer d(entries_[pos_].value);
    // The state moves on before the seed runs, so an entry whose value fails is used up and the
    // next call expects a key.
    key_taken_ = false;
    ++pos_;
    return seed(d);
  }

  std::optional<std::size_t> size_hint() const override { return entries_.size() - pos_; }

 private:
  std::span<const IR::MapEntry> entries_;
  std::size_t pos_ = 0;
  bool key_taken_ = false;
};

// A struct read as a map of its visible fields. With expected names (same count as the slots),
// the field at slot i must be named like expected[i].
class StructAccessor final : public serde::MapAccess {
 public:
  StructAccessor(std::span<const IR::StructField> fields,
                 std::optional<std::span<const std::string_view>> expected)
      : fields_(fields), expected_(expected) {}

  // Absent slots are never shown to the visitor but keep their position. With slots a, b (absent)
  // and c, the keys are a and then c, and c is checked against expected[2], not expected[1].
  Result<bool> next_key(serde::Seed seed) override {
    if (key_taken_) {
      // The previous field's value was not asked for: move on.
      ++pos_;
      // pos_ still points at the field whose key was given, because only next_value moves it.
      // Without the step above, the same key would come back again.
      key_taken_ = false;
    }
    skip_gaps();
    if (pos_ == fields_.size()) return false;
    // The name is checked before the seed sees it, so a mismatch is reported as such and not as an
    // unknown field from the visitor.
    VANDO_TRY(check_name());
    FieldNameReader name(fields_[pos_].name);
    if (auto r = seed(name); !r) {
      return fail(StructAccessError(StructAccessError::FieldNameError{
          std::string(fields_[pos_].name), pos_, std::move(r).error()}));
    }
    key_taken_ = true;
    return true;
  }

  // A value may be asked for without its key. The accessor then finds the next present field
  // itself and applies the same name check that next_key would have made.
  Result<void> next_value(serde::Seed seed) override {
    if (!key_taken_) {
      skip_gaps();
      if (pos_ == fields_.size()) return fail(StructAccessError(StructAccessError::ValuePastEnd{}));
      VANDO_TRY(check_name());
    }
    // The index is saved because pos_ moves on before the seed runs, while an error must still
    // name the field that failed.
    const std::size_t at = pos_;
    ++pos_;
    key_taken_ = false;
    // The slot is known to hold a value: either next_key stopped on it after skip_gaps, or the
    // branch above has just done so.
    IrDeserializer d(*fields_[at].value);
    if (auto r = seed(d); !r) {
      return fail(StructAccessError(StructAccessError::FieldValueError{
          std::string(fields_[at].name), at, std::move(r).error()}));
    }
    return {};
  }

  std::optional<std::size_t> size_hint() const override {
    // A field whose key is out no longer counts. With a, b (absent) and c, the hint is 2 at the
    // start and 1 once a's key is taken. The slots are counted one by one because the absent ones
    // yield no entry.
    std::size_t from = key_taken_ ? pos_ + 1 : pos_;
    return static_cast<std::size_t>(
        std::count_if(fields_.begin() + static_cast<std::ptrdiff_t>(std::min(from, fields_.size())),
                      fields_.end(), [](const IR::StructField& f) { return f.value.has_value(); }));
  }

 private:
  // Leaves pos_ on a present field or at the end. It has to run before the end test, or trailing
  // absent slots would look like one more field.
  void skip_gaps() {
    while (pos_ < fields_.size() && !fields_[pos_].value) ++pos_;
  }
  // REQUIRES: pos_ is inside fields_. Indexing expected_ with it is valid only because the callers
  // that pass names run field_count_error first. Without expected names, as in visit_tree, every
  // name is accepted.
  Result<void> check_name() const {
    if (!expected_) return {};
    std::string_view expected = (*expected_)[pos_];
    if (expected != fields_[pos_].name) {
      return fail(StructAccessError(StructAccessError::FieldNameMismatch{
          std::string(expected), pos_, std::string(fields_[pos_].name)}));
    }
    return {};
  }

  std::span<const IR::StructField> fields_;
  std::optional<std::span<const std::string_view>> expected_;
  std::size_t pos_ = 0;
  bool key_taken_ = false;
};

// The error a tree's struct accessor returns when `fields` does not match its slot count.
std::optional<StructAccessError> field_count_error(std::span<const std::string_view> fields,
                                                   std::size_t slots) {
  // Absent slots are included in the count, so a request must list every field of the struct, even
  // one that was skipped on writing.
  if (fields.size() == slots) return std::nullopt;
  return StructAccessError(StructAccessError::FieldCountMismatch{fields.size(), slots});
}

// Runs `visitor` over a struct accessor; errors are returned as produced (unfinished).
Result<void> visit_struct(std::span<const IR::StructField> fields,
                          std::optional<std::span<const std::string_view>> expected,
                          serde::Visitor& visitor) {
  StructAccessor access(fields, expected);
  // Unlike visit_elements, nothing is checked afterwards: a visitor may stop before the last field
  // and still succeed.
  return visitor.visit_map(access);
}

// Runs `visitor` over a sequence accessor, then requires that it took every element.
Result<void> visit_elements(std::span<const IR> elements, serde::Visitor& visitor) {
  SeqAccessor access(elements);
  // The visitor's own error takes precedence over a length error. A length error arises after
  // visit_seq has already succeeded, so callers must go by the returned result and not by what the
  // visitor has stored.
  VANDO_TRY(visitor.visit_seq(access));
  if (auto e = access.unread_error()) return fail(std::move(*e));
  return {};
}

// The variant of a variant tree, and what can be done with it.
class EnumAccessor final : public serde::EnumAccess, public serde::VariantAccess {
 public:
  // Borrows both the tree and the head. Both creators keep the head in a local that lives until
  // visit_enum returns.
  EnumAccessor(const IR& tree, const VariantHead& head) : tree_(tree), head_(head) {}

  Result<serde::VariantAccess*> variant(serde::Seed seed) override {
    VariantIdentifierReader id(head_);
    if (auto r = seed(id); !r) return fail(variant_shape_error(tree_.kind(), std::move(r).error()));
    // The same object plays both roles, so the returned pointer is borrowed and lasts only as long
    // as this accessor.
    return static_cast<serde::VariantAccess*>(this);
  }

  Result<void> unit_variant() override {
    using NT = NewTypeVariantDeserialisationError;
    // In this method and the three below, a mismatch is reported in the error type of the variant
    // the tree holds, not of the shape asked for. The default stands for StructVariant, as the
    // accessor is built only for variant trees.
    switch (tree_.kind()) {
      case Kind::UnitVariant:
        return {};
      case Kind::NewTypeVariant:
        return fail(NT(NT::NotUnit{}));
      case Kind::TupleVariant:
        return fail(TupleVariantDeserialisationError(TupleVariantDeserialisationError::AsUnit{}));
      default:
        return fail(
            StructVariantDeserialisationError(StructVariantDeserialisationError::NotUnit{}));
    }
  }

  Result<void> newtype_variant(serde::Seed seed) override {
    using NT = NewTypeVariantDeserialisationError;
    switch (tree_.kind()) {
      case Kind::UnitVariant:
        return fail(UnitVariantDeserialisationError(UnitVariantDeserialisationError::NotNewType{}));
      case Kind::NewTypeVariant: {
        IrDeserializer d(*payload<IR::NewTypeVariant>(tree_).value);
        // Any failure of the seed counts as an inner error, whether it came from the nested tree
        // or from the seed itself.
        if (auto r = seed(d); !r) return fail(NT(NT::InnerError{std::move(r).error()}));
        return {};
      }
      case Kind::TupleVariant:
        return fail(
            TupleVariantDeserialisationError(TupleVariantDeserialisationError::AsNewType{}));
      default:
        return fail(
            StructVariantDeserialisationError(StructVariantDeserialisationError::NotNewType{}));
    }
  }

  Result<void> tuple_variant(std::size_t, serde::Visitor& visitor) override {
    using TV = TupleVariantDeserialisationError;
    switch (tree_.kind()) {
      case Kind::UnitVariant:
        return fail(UnitVariantDeserialisationError(UnitVariantDeserialisationError::NotTuple{}));
      case Kind::NewTypeVariant:
        return fail(
            NewTypeVariantDeserialisationError(NewTypeVariantDeserialisationError::NotTuple{}));
      case Kind::TupleVariant:
        break;
      default:
        return fail(
            StructVariantDeserialisationError(StructVariantDeserialisationError::NotTuple{}));
    }
    // The length given in the request is not used. A visitor that takes fewer elements than the
    // tree holds is caught by visit_elements.
    auto r = visit_elements(payload<IR::TupleVariant>(tree_).elements, visitor);
    if (r) return {};
    VANDOError e = std::move(r).error();
    // This must precede the is_reader_error test, which also accepts a SeqAccessError. Passed on
    // bare, it would be finished as a plain SeqError and lose the fact that a tuple variant was
    // being read.
    if (e.is<SeqAccessError>()) return fail(TV(TV::SeqAccessError{take<SeqAccessError>(e)}));
    if (is_reader_error(e)) return fail(std::move(e));
    return fail(TV(TV::SeqAccessError{SeqAccessError(SeqAccessError::VisitorError{std::move(e)})}));
  }

  Result<void> struct_variant(std::span<const std::string_view> fields,
                              serde::Visitor& visitor) override {
    using SV = StructVariantDeserialisationError;
    switch (tree_.kind()) {
      case Kind::UnitVariant:
        return fail(UnitVariantDeserialisationError(UnitVariantDeserialisationError::NotStruct{}));
      case Kind::NewTypeVariant:
        return fail(
            NewTypeVariantDeserialisationError(NewTypeVariantDeserialisationError::NotStruct{}));
      case Kind::TupleVariant:
        return fail(TupleVariantDeserialisationError(TupleVariantDeserialisationError::AsStruct{}));
      default:
        break;
    }
    const auto& slots = payload<IR::StructVariant>(tree_).fields;
    // The count is settled before the visitor starts, since StructAccessor indexes `fields` by
    // slot.
    if (auto e = field_count_error(fields, slots.size())) {
      return fail(SV(SV::StructAccessError{std::move(*e)}));
    }
    auto r = visit_struct(slots, fields, visitor);
    if (r) return {};
    VANDOError e = std::move(r).error();
    // Same order as in tuple_variant: a bare StructAccessError would otherwise be finished as a
    // StructError instead of a StructVariantError.
    if (e.is<StructAccessError>())
      return fail(SV(SV::StructAccessError{take<StructAccessError>(e)}));
    if (is_reader_error(e)) return fail(std::move(e));
    return fail(SV(
        SV::StructAccessError{StructAccessError(StructAccessError::VisitorError{std::move(e)})}));
  }

 private:
  const IR& tree_;
  const VariantHead& head_;
};

// Answers `v` from the tree's own kind; errors come back unfinished.
Result<void> visit_tree(const IR& tree, serde::Visitor& v) {
  // A kind added to the enum needs a case here. Without one, control would reach the final return,
  // which reports success although the visitor was never called.
  switch (tree.kind()) {
    case Kind::Bool:
      return v.visit_bool(payload<bool>(tree));
    case Kind::I8:
      return v.visit_i8(payload<std::int8_t>(tree));
    case Kind::I16:
      return v.visit_i16(payload<std::int16_t>(tree));
    case Kind::I32:
      return v.visit_i32(payload<std::int32_t>(tree));
    case Kind::I64:
      return v.visit_i64(payload<std::int64_t>(tree));
    case Kind::I128:
      return v.visit_i128(payload<serde::i128>(tree));
    case Kind::U8:
      return v.visit_u8(payload<std::uint8_t>(tree));
    case Kind::U16:
      return v.visit_u16(payload<std::uint16_t>(tree));
    case Kind::U32:
      return v.visit_u32(payload<std::uint32_t>(tree));
    case Kind::U64:
      return v.visit_u64(payload<std::uint64_t>(tree));
    case Kind::U128:
      return v.visit_u128(payload<serde::u128>(tree));
    case Kind::F32:
      return v.visit_f32(payload<float>(tree));
    case Kind::F64:
      return v.visit_f64(payload<double>(tree));
    case Kind::Char:
      return v.visit_char(payload<char32_t>(tree));
    case Kind::String:
      return v.visit_str(payload<std::string>(tree));
    case Kind::Bytes:
      return v.visit_bytes(payload<std::vector<std::uint8_t>>(tree));
    case Kind::Option: {
      const auto& o = payload<IR::Option>(tree);
      // Each option level is answered separately: an option holding an empty option gives
      // visit_some, and the nested deserializer then gives visit_none.
      if (!o.value) return v.visit_none();
      IrDeserializer d(*o.value);
      return v.visit_some(d);
    }
    // A unit struct reads like a plain unit; its name does not reach the visitor.
    case Kind::Unit:
    case Kind::UnitStruct:
      return v.visit_unit();
    case Kind::NewTypeStruct: {
      IrDeserializer d(*payload<IR::NewTypeStruct>(tree).value);
      return v.visit_newtype_struct(d);
    }
    case Kind::Seq:
      return visit_elements(payload<IR::Seq>(tree).elements, v);
    case Kind::Tuple:
      return visit_elements(payload<IR::Tuple>(tree).elements, v);
    case Kind::TupleStruct:
      return visit_elements(payload<IR::TupleStruct>(tree).elements, v);
    case Kind::Map: {
      MapAccessor access(payload<IR::Map>(tree).entries);
      return v.visit_map(access);
    }
    case Kind::Struct:
      return visit_struct(payload<IR::Struct>(tree).fields, std::nullopt, v);
    case Kind::UnitVariant:
    case Kind::NewTypeVariant:
    case Kind::TupleVariant:
    case Kind::StructVariant: {
      // Dereferencing is valid because these four cases are exactly the kinds for which
      // variant_head returns a value.
      const VariantHead head = *variant_head(tree);
      EnumAccessor access(tree, head);
      return v.visit_enum(access);
    }
  }
  return {};  // not reached
}

}  // namespace

Result<void> IrDeserializer::deserialize_any(serde::Visitor& v) {
  // Nested trees come back through this method or its siblings below, so each level finishes its
  // own errors with its own kind before the enclosing level sees them.
  if (auto r = visit_tree(*tree_, v); !r)
    return fail(finish_error(std::move(r).error(), tree_->kind()));
  return {};
}

Result<void> IrDeserializer::deserialize_newtype_struct(std::string_view name, serde::Visitor& v) {
  // Only a newtype struct with another name is refused here. Any other kind goes on to
  // deserialize_any, where the visitor decides whether it accepts what it gets.
  if (const auto* n = tree_->get_if<IR::NewTypeStruct>(); n && n->name != name) {
    return fail(DE(DE::NewTypeStructError{
        NewTypeStructDeserialisationError(NewTypeStructDeserialisationError::NameMismatch{
            std::string(name), std::string(n->name)})}));
  }
  return deserialize_any(v);
}

Result<void> IrDeserializer::deserialize_struct(std::string_view,
                                                std::span<const std::string_view> fields,
                                                serde::Visitor& v) {
  const auto* s = tree_->get_if<IR::Struct>();
  // Lets a struct be read from another shape, such as a Map tree, which reaches the visitor
  // through visit_map without any check of field names or count.
  if (!s) return deserialize_any(v);
  if (auto e = field_count_error(fields, s->fields.size())) {
    return fail(DE(DE::StructError{std::move(*e)}));
  }
  // Calls visit_struct directly because deserialize_any would drop the expected names. The error
  // therefore has to be finished here as well.
  if (auto r = visit_struct(s->fields, fields, v); !r) {
    return fail(finish_error(std::move(r).error(), Kind::Struct));
  }
  return {};
}

Result<void> IrDeserializer::deserialize_enum(std::string_view name,
                                              std::span<const std::string_view> variants,
                                              serde::Visitor& v) {
  const std::optional<VariantHead> head = variant_head(*tree_);
  // A tree that is not a variant is offered as it is; a String tree, for instance, arrives as
  // visit_str.
  if (!head) return deserialize_any(v);
  const Kind kind = tree_->kind();
  // Builds a refusal in the same layers as a failed identifier in EnumAccessor::variant. For a
  // unit variant, that is a VariantError inside a UnitVariantDeserialisationError inside a
  // DeserialisationError.
  auto refuse = [&](VariantError::Kind why) {
    return fail(finish_error(variant_shape_error(kind, VariantError(std::move(why))), kind));
  };
  if (head->name != name) {
    return refuse(VariantError::EnumNameMismatch{std::string(name), std::string(head->name)});
  }
  // Has to come before the name comparison, which indexes `variants`. With two variants, indexes 0
  // and 1 pass and 2 is refused; an empty list refuses every index.
  if (head->index >= variants.size()) {
    return refuse(VariantError::IndexOutOfBounds{head->index, variants.size()});
  }
  // Index and name must both agree, so a tree written before the enum's variants were reordered is
  // refused and not read as the wrong variant. Trees read through deserialize_any skip these three
  // checks.
  if (variants[head->index] != head->variant) {
    return refuse(VariantError::VariantNameMismatch{std::string(variants[head->index]),
                                                    std::string(head->variant)});
  }
  EnumAccessor access(*tree_, *head);
  if (auto r = v.visit_enum(access); !r) return fail(finish_error(std::move(r).error(), kind));
  return {};
}

Result<void> IrDeserializer::deserialize_ignored_any(serde::Visitor& v) {
  // The tree is not walked, so skipping a large subtree costs a single call and nothing inside it
  // can cause an error. Kind::Unit matches the call made: the visitor's own failure becomes a
  // plain VisitorError, whatever kind the tree has.
  if (auto r = v.visit_unit(); !r) return fail(finish_error(std::move(r).error(), Kind::Unit));
  return {};
}

}  // namespace vando::ir
