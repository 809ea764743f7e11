// Replay: a tree writes itself to any writer exactly as it was written.
#include <vector>

#include "vando/ir/ir.h"
#include "vando/ir/ir_payload.h"

namespace vando::ir {

using IR = IntermediateRepresentation;
using Kind = IR::Kind;

namespace {

using detail::payload;

Result<void> replay(const IR& tree, serde::Serializer& s) {
  // Shared by the four sequence-like kinds, which differ only in how the writer is opened.
  // VANDO_TRY at the call sites returns early if opening fails, so `seq` comes from a successful
  // call.
  auto write_elements = [](serde::SerializeSeq* seq,
                           const std::vector<IR>& elements) -> Result<void> {
    // Each element is passed as a tree. When the writer serializes it, the Serialize
    // specialization at the end of the file leads back into replay, so recursion follows the
    // nesting of the tree.
    for (const IR& e : elements) VANDO_TRY(seq->serialize_element(e));
    // Reached for an empty sequence too, so every opened sequence is closed once. After a failed
    // element the error is returned and end() is not called.
    return seq->end();
  };
  auto write_fields = [](serde::SerializeStruct* st,
                         const std::vector<IR::StructField>& fields) -> Result<void> {
    for (const IR::StructField& f : fields) {
      if (f.value) {
        VANDO_TRY(st->serialize_field(f.name, *f.value));
      } else {
        // An absent slot is still announced by name. For slots a and b (absent), the writer sees a
        // length of 2, serialize_field for a, skip_field for b, then end().
        VANDO_TRY(st->skip_field(f.name));
      }
    }
    return st->end();
  };

  switch (tree.kind()) {
    case Kind::Bool:
      return s.serialize_bool(payload<bool>(tree));
    case Kind::I8:
      return s.serialize_i8(payload<std::int8_t>(tree));
    case Kind::I16:
      return s.serialize_i16(payload<std::int16_t>(tree));
    case Kind::I32:
      return s.serialize_i32(payload<std::int32_t>(tree));
    case Kind::I64:
      return s.serialize_i64(payload<std::int64_t>(tree));
    case Kind::I128:
      return s.serialize_i128(payload<serde::i128>(tree));
    case Kind::U8:
      return s.serialize_u8(payload<std::uint8_t>(tree));
    case Kind::U16:
      return s.serialize_u16(payload<std::uint16_t>(tree));
    case Kind::U32:
      return s.serialize_u32(payload<std::uint32_t>(tree));
    case Kind::U64:
      return s.serialize_u64(payload<std::uint64_t>(tree));
    case Kind::U128:
      return s.serialize_u128(payload<serde::u128>(tree));
    case Kind::F32:
      return s.serialize_f32(payload<float>(tree));
    case Kind::F64:
      return s.serialize_f64(payload<double>(tree));
    case Kind::Char:
      return s.serialize_char(payload<char32_t>(tree));
    case Kind::String:
      return s.serialize_str(payload<std::string>(tree));
    case Kind::Bytes:
      return s.serialize_bytes(payload<std::vector<std::uint8_t>>(tree));
    case Kind::Option: {
      const auto& o = payload<IR::Option>(tree);
      // Only the outer level is written here; a nested option is handed over as a tree and makes
      // its own some or none call.
      return o.value ? s.serialize_some(*o.value) : s.serialize_none();
    }
    case Kind::Unit:
      return s.serialize_unit();
    // Kept apart from Unit because the writer receives the name, which the reader's visit_tree
    // leaves out.
    case Kind::UnitStruct:
      return s.serialize_unit_struct(payload<IR::UnitStruct>(tree).name);
    case Kind::UnitVariant: {
      const auto& v = payload<IR::UnitVariant>(tree);
      return s.serialize_unit_variant(v.name, v.variant_index, v.variant);
    }
    case Kind::NewTypeStruct: {
      const auto& n = payload<IR::NewTypeStruct>(tree);
      return s.serialize_newtype_struct(n.name, *n.value);
    }
    case Kind::NewTypeVariant: {
      const auto& n = payload<IR::NewTypeVariant>(tree);
      return s.serialize_newtype_variant(n.name, n.variant_index, n.variant, *n.value);
    }
    case Kind::Seq: {
      const auto& elements = payload<IR::Seq>(tree).elements;
      // The exact length is given before the first element, for writers that need it up front.
      return write_elements(VANDO_TRY(s.serialize_seq(elements.size())), elements);
    }
    case Kind::Tuple: {
      const auto& elements = payload<IR::Tuple>(tree).elements;
      return write_elements(VANDO_TRY(s.serialize_tuple(elements.size())), elements);
    }
    case Kind::TupleStruct: {
      const auto& t = payload<IR::TupleStruct>(tree);
      return write_elements(VANDO_TRY(s.serialize_tuple_struct(t.name, t.elements.size())),
                            t.elements);
    }
    case Kind::TupleVariant: {
      const auto& t = payload<IR::TupleVariant>(tree);
      return write_elements(VANDO_TRY(s.serialize_tuple_variant(t.name, t.variant_index, t.variant,
                                                                t.elements.size())),
                            t.elements);
    }
    case Kind::Map: {
      const auto& entries = payload<IR::Map>(tree).entries;
      serde::SerializeMap* map = VANDO_TRY(s.serialize_map(entries.size()));
      // Entries go out in stored order, and duplicate keys are neither merged nor dropped.
      for (const IR::MapEntry& e : entries) VANDO_TRY(map->serialize_entry(e.key, e.value));
      return map->end();
    }
    case Kind::Struct: {
      const auto& st = payload<IR::Struct>(tree);
      // The length counts all slots, absent ones included, so it equals the number of
      // serialize_field and skip_field calls that follow.
      return write_fields(VANDO_TRY(s.serialize_struct(st.name, st.fields.size())), st.fields);
    }
    case Kind::StructVariant: {
      const auto& st = payload<IR::StructVariant>(tree);
      return write_fields(VANDO_TRY(s.serialize_struct_variant(st.name, st.variant_index,
                                                               st.variant, st.fields.size())),
                          st.fields);
    }
  }
  // A kind without a case ends in an error, so a writer's output is not taken as complete when a
  // node was left out.
  return fail(SerialisationError::custom("unknown tree kind"));  // not reached
}

}  // namespace

}  // namespace vando::ir

// Makes a tree serializable like any other value, which is what allows replay to pass subtrees to
// the writer's element, field and entry calls.
vando::Result<void> vando::serde::Serialize<vando::ir::IntermediateRepresentation>::serialize(
    const ir::IntermediateRepresentation& tree, serde::Serializer& s) {
  // replay has internal linkage, so this definition has to stay in the same source file.
  return ir::replay(tree, s);
}
