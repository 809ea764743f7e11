// Shapes: a struct or enum declares its shape once and gets both directions of the data model.
//
//   struct JsonBinaryFormat { bool pretty; };
//   constexpr auto serde_shape(serde::ShapeOf<JsonBinaryFormat>) {
//     return serde::struct_shape("JsonBinaryFormat", serde::field("pretty",
//     &JsonBinaryFormat::pretty));
//   }
//
// The function is found by argument-dependent lookup, so it lives beside the type. Shapes:
//  - struct_shape(name, field(...)...): fields listed in declaration order (reading builds the
//    value as T{field values...}). Written as a struct; read from the map form (unknown fields
//    skipped, missing and duplicate fields are errors, a missing std::optional field reads as
//    empty) or the sequence form (field values in order).
//  - unit_struct_shape<T>(name): written as a unit struct, read from a unit.
//  - unit_enum_shape<E>(name, {variant names...}): a C++ enum whose values are 0..N-1, written as
//    unit variants.
//  - enum_shape(name, &T::member, variant...): T holds a std::variant whose alternatives are, in
//    order, unit_variant (an empty struct), newtype_variant (the payload) or struct_variant (a
//    type with a struct shape). Reading builds T{variant}.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "vando/serde/de.h"
#include "vando/serde/impls.h"
#include "vando/serde/ser.h"

namespace vando::serde {

// Empty tag that carries T into the lookup of serde_shape. As T is a template argument of the tag,
// T's namespace is searched too, and no T value has to be built.
template <class T>
struct ShapeOf {};

// Switches on the Serialize and Deserialize specializations below. serde_shape must be declared
// before this is first tested for T, since the answer may not change later in the program.
template <class T>
concept HasShape = requires { serde_shape(ShapeOf<T>{}); };

// ---------------------------------------------------------------- shape descriptions

template <class T, class M>
struct FieldShape {
  using Struct = T;
  using Member = M;
  // A view, not a copy: the text must outlive the shape, as a string literal does.
  std::string_view name;
  M T::* member;
};

template <class T, class M>
constexpr FieldShape<T, M> field(std::string_view name, M T::* member) {
  return {name, member};
}

template <class T, class... Ms>
struct StructShape {
  // Used both as the name handed to serializers and deserializers and in the text of length
  // errors.
  std::string_view name;
  std::tuple<FieldShape<T, Ms>...> fields;
  // The names again, side by side, because the deserializer takes them as one span. A position
  // found here is used to pick the slot of the same field, so the order must match `fields`.
  std::array<std::string_view, sizeof...(Ms)> field_names;
};

// T is deduced from the fields, so they must all point into the same struct. With no fields there
// is nothing to deduce it from, and T has to be written out.
template <class T, class... Ms>
constexpr StructShape<T, Ms...> struct_shape(std::string_view name, FieldShape<T, Ms>... fields) {
  return {name, {fields...}, {fields.name...}};
}

template <class T>
struct UnitStructShape {
  std::string_view name;
};

template <class T>
constexpr UnitStructShape<T> unit_struct_shape(std::string_view name) {
  return {name};
}

template <class E, std::size_t N>
struct UnitEnumShape {
  std::string_view name;
  std::array<std::string_view, N> variants;
};

// E appears in no parameter and must be written out, while N comes from the length of the braced
// list.
template <class E, std::size_t N>
constexpr UnitEnumShape<E, N> unit_enum_shape(std::string_view name,
                                              const std::string_view (&variants)[N]) {
  UnitEnumShape<E, N> s{name, {}};
  for (std::size_t i = 0; i < N; ++i) s.variants[i] = variants[i];
  return s;
}

enum class VariantKind : std::uint8_t { Unit, Newtype, Struct };

// Not a template, so that the descriptions of alternatives with different types fit in one array.
struct VariantShape {
  VariantKind kind;
  std::string_view name;
};
constexpr VariantShape unit_variant(std::string_view name) { return {VariantKind::Unit, name}; }
constexpr VariantShape newtype_variant(std::string_view name) {
  return {VariantKind::Newtype, name};
}
constexpr VariantShape struct_variant(std::string_view name) { return {VariantKind::Struct, name}; }

template <class T, class V, std::size_t N>
struct EnumShape {
  std::string_view name;
  V T::* member;
  // Subscripted with the std::variant's own index, so entry i must describe alternative i.
  std::array<VariantShape, N> variants;
  // Same order as `variants`; kept apart because read_variant_identifier and deserialize_enum take
  // a plain span of names.
  std::array<std::string_view, N> variant_names;
};

template <class T, class V, class... Vs>
constexpr EnumShape<T, V, sizeof...(Vs)> enum_shape(std::string_view name, V T::* member,
                                                    Vs... variants) {
  // Compares counts only. Listing the variants in the order of the alternatives, each with the
  // right kind, is up to the caller.
  static_assert(std::variant_size_v<V> == sizeof...(Vs), "one variant shape per alternative");
  return {name, member, {variants...}, {variants.name...}};
}

namespace detail {

// These traits match the descriptor's template, not T itself, which lets Serialize and Deserialize
// choose their branch at compile time.
template <class T>
struct IsStructShape : std::false_type {};
template <class T, class... Ms>
struct IsStructShape<StructShape<T, Ms...>> : std::true_type {};
template <class T>
struct IsUnitStructShape : std::false_type {};
template <class T>
struct IsUnitStructShape<UnitStructShape<T>> : std::true_type {};
template <class T>
struct IsUnitEnumShape : std::false_type {};
template <class E, std::size_t N>
struct IsUnitEnumShape<UnitEnumShape<E, N>> : std::true_type {};
template <class T>
struct IsEnumShape : std::false_type {};
template <class T, class V, std::size_t N>
struct IsEnumShape<EnumShape<T, V, N>> : std::true_type {};

template <class T>
using ShapeType = decltype(serde_shape(ShapeOf<T>{}));

// Tells fill_one which fields may be absent from a map.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Ask this only of types that satisfy HasShape: for any other type ShapeType does not compile, so
// the answer is an error and not false.
template <class T>
constexpr bool kIsStruct = IsStructShape<ShapeType<T>>::value;
template <class T>
constexpr bool kIsUnitStruct = IsUnitStructShape<ShapeType<T>>::value;
template <class T>
constexpr bool kIsUnitEnum = IsUnitEnumShape<ShapeType<T>>::value;
template <class T>
constexpr bool kIsEnum = IsEnumShape<ShapeType<T>>::value;

// "struct X with 1 element", "struct X with 3 elements".
std::string struct_with_elements(std::string_view prefix, std::string_view name, std::size_t n);

// Reads a field name (or index) into the position of that field; `fields.size()` for a field
// that is not one of `fields`.
Result<std::size_t> read_field_identifier(Deserializer& d,
                                          std::span<const std::string_view> fields);
// Reads a variant name (or index) into its position; unknown names are an error listing them.
Result<std::size_t> read_variant_identifier(Deserializer& d,
                                            std::span<const std::string_view> variants);

// Writes the fields of `value` into an open struct builder.
template <class T, class Shape>
Result<void> write_fields(const T& value, const Shape& shape, SerializeStruct& st) {
  // Starts as success, which is also the result for a struct without fields. The fold stops at the
  // first field that fails, and its error is returned with the later fields unwritten. Calling
  // end() is left to the caller, which does so only on success.
  Result<void> r;
  std::apply(
      [&](const auto&... f) {
        (void)((r = st.serialize_field(f.name, value.*(f.member)), bool(r)) && ...);
      },
      shape.fields);
  return r;
}

// Reads a struct of the given shape from either of its forms.
template <class T, class... Ms>
class StructVisitor final : public ValueVisitor<T> {
 public:
  StructVisitor(const StructShape<T, Ms...>& shape, std::string_view prefix)
      : shape_(shape), prefix_(prefix) {}

  std::string expecting() const override { return std::string(prefix_) + std::string(shape_.name); }

  Result<void> visit_seq(SeqAccess& seq) override {
    // One slot per field, empty until read, so that members need no default value and T is built
    // only once all of them are there.
    std::tuple<std::optional<Ms>...> slots;
    VANDO_TRY(read_seq(seq, slots, std::index_sequence_for<Ms...>{}));
    return build(slots, std::index_sequence_for<Ms...>{});
  }

  // Keys may come in any order. With fields `a` and `b`, the input {b: 3, x: 1} first gives index
  // 1 and fills slot 1; `x` gives index 2, equal to n, and its value is skipped; then fill_missing
  // finds slot 0 empty and fails, or makes it an empty optional if `a` is one.
  Result<void> visit_map(MapAccess& map) override {
    std::tuple<std::optional<Ms>...> slots;
    constexpr std::size_t n = sizeof...(Ms);
    for (;;) {
      // Set by the callback while the key is being read; it has no meaning once next_key reports
      // the end of the map.
      std::size_t index = n;
      bool more = VANDO_TRY(map.next_key([&](Deserializer& d) -> Result<void> {
        index = VANDO_TRY(read_field_identifier(d, shape_.field_names));
        return {};
      }));
      if (!more) break;
      if (index == n) {
        // The value has to be consumed even though nobody wants it, or the next next_key would
        // start in the middle of this entry.
        VANDO_TRY(map.next_value([](Deserializer& d) { return skip_item(d); }));
        continue;
      }
      VANDO_TRY(read_map_value(map, index, slots, std::index_sequence_for<Ms...>{}));
    }
    // Must come before build, which dereferences every slot without checking it.
    VANDO_TRY(fill_missing(slots, std::index_sequence_for<Ms...>{}));
    return build(slots, std::index_sequence_for<Ms...>{});
  }

 private:
  template <std::size_t... I>
  Result<void> read_seq(SeqAccess& seq, std::tuple<std::optional<Ms>...>& slots,
                        std::index_sequence<I...>) {
    Result<void> r;
    (void)((r = read_seq_one<I>(seq, std::get<I>(slots)), bool(r)) && ...);
    return r;
  }
  template <std::size_t I, class M>
  Result<void> read_seq_one(SeqAccess& seq, std::optional<M>& slot) {
    std::optional<M> v = VANDO_TRY(seq.template next<M>());
    if (!v) {
      return fail(
          DeError::invalid_length(I, struct_with_elements(prefix_, shape_.name, sizeof...(Ms))));
    }
    slot = std::move(v);
    return {};
  }

  template <std::size_t... I>
  Result<void> read_map_value(MapAccess& map, std::size_t index,
                              std::tuple<std::optional<Ms>...>& slots, std::index_sequence<I...>) {
    Result<void> r;
    (void)((I == index ? (r = read_map_one<I>(map, std::get<I>(slots)), true) : false) || ...);
    return r;
  }
  template <std::size_t I, class M>
  Result<void> read_map_one(MapAccess& map, std::optional<M>& slot) {
    // Checked before the value is read. For an optional member the slot is an optional inside an
    // optional, so a field that was read as empty still counts as seen and its repeat is an error.
    if (slot) return fail(DeError::duplicate_field(shape_.field_names[I]));
    slot.emplace(VANDO_TRY(map.template next_value<M>()));
    return {};
  }

  template <std::size_t... I>
  Result<void> fill_missing(std::tuple<std::optional<Ms>...>& slots, std::index_sequence<I...>) {
    Result<void> r;
    (void)((r = fill_one<I>(std::get<I>(slots)), bool(r)) && ...);
    return r;
  }
  template <std::size_t I, class M>
  Result<void> fill_one(std::optional<M>& slot) {
    if (slot) return {};
    if constexpr (IsOptional<M>::value) {
      // Fills the outer optional with an empty inner one. Leaving the slot itself empty would
      // break build.
      slot.emplace();
      return {};
    } else {
      return fail(DeError::missing_field(shape_.field_names[I]));
    }
  }

  template <std::size_t... I>
  Result<void> build(std::tuple<std::optional<Ms>...>& slots, std::index_sequence<I...>) {
    // Arguments are passed in the order the shape lists its fields, not matched by name. Two
    // members of the same type listed the wrong way round would compile and swap their values.
    this->value.emplace(T{std::move(*std::get<I>(slots))...});
    return {};
  }

  // A reference, so the shape must outlive the visitor; the callers here pass static constexpr
  // shapes.
  const StructShape<T, Ms...>& shape_;
  std::string_view prefix_;
};

template <class T, class Shape>
Result<void> serialize_enum(const T& value, const Shape& shape, Serializer& s) {
  const auto& v = value.*(shape.member);
  // The active alternative's position serves as the subscript into the shape and as the index
  // written out.
  std::size_t index = v.index();
  const VariantShape& vs = shape.variants[index];
  auto idx = static_cast<std::uint32_t>(index);
  return std::visit(
      [&](const auto& alt) -> Result<void> {
        using A = std::remove_cvref_t<decltype(alt)>;
        // vs.kind is known only at run time, so every case is compiled for every alternative type.
        // The `if constexpr` tests keep out calls that would not compile, such as writing fields
        // of a type without a struct shape.
        switch (vs.kind) {
          case VariantKind::Unit:
            return s.serialize_unit_variant(shape.name, idx, vs.name);
          case VariantKind::Newtype:
            if constexpr (Serializable<A>) {
              return s.serialize_newtype_variant(shape.name, idx, vs.name, alt);
            }
            break;
          case VariantKind::Struct:
            if constexpr (HasShape<A>) {
              // Nested and not joined to the test above with &&, because kIsStruct does not
              // compile for a type without a shape.
              if constexpr (kIsStruct<A>) {
                constexpr auto inner = serde_shape(ShapeOf<A>{});
                SerializeStruct* st = VANDO_TRY(
                    s.serialize_struct_variant(shape.name, idx, vs.name, inner.field_names.size()));
                VANDO_TRY(write_fields(alt, inner, *st));
                return st->end();
              }
            }
            break;
        }
        // Reached when the declared kind cannot be applied to the alternative's type, for example
        // struct_variant over a plain integer. It shows up only when such a value is written.
        return fail(SerCustomError("variant shape does not fit its alternative"));
      },
      v);
}

// Deduces the member types from the shape, as read_one knows only the alternative's type and
// cannot spell them out.
template <class A, class... Ms>
StructVisitor<A, Ms...> make_struct_visitor(const StructShape<A, Ms...>& s,
                                            std::string_view prefix) {
  return StructVisitor<A, Ms...>(s, prefix);
}

// Reads an enum declared by enum_shape: the variant's name, then its content by its shape.
template <class T>
class EnumVisitor final : public ValueVisitor<T> {
  // Static, so the visitor carries no shape of its own and its parts can be used in constant
  // expressions, as read_one does.
  static constexpr auto shape = serde_shape(ShapeOf<T>{});
  using V = std::remove_cvref_t<decltype(std::declval<T&>().*(shape.member))>;

 public:
  std::string expecting() const override { return "enum " + std::string(shape.name); }

  Result<void> visit_enum(EnumAccess& data) override {
    std::size_t index = 0;
    // The name has to be read first: it fixes the index, and the returned access object then reads
    // the content that belongs to it.
    VariantAccess* va = VANDO_TRY(data.variant([&](Deserializer& id) -> Result<void> {
      index = VANDO_TRY(read_variant_identifier(id, shape.variant_names));
      return {};
    }));
    // Optional because the alternative is chosen at run time and V may have no default
    // constructor.
    std::optional<V> out;
    VANDO_TRY(
        read_alternative(*va, index, out, std::make_index_sequence<std::variant_size_v<V>>{}));
    // `out` is set here: a position that was read successfully is below the number of names, which
    // enum_shape holds equal to the number of alternatives, so some read_one ran and succeeded.
    this->value.emplace(T{std::move(*out)});
    return {};
  }

 private:
  template <std::size_t... I>
  static Result<void> read_alternative(VariantAccess& va, std::size_t index, std::optional<V>& out,
                                       std::index_sequence<I...>) {
    // Same run-time to compile-time dispatch as read_map_value: only the alternative at `index` is
    // read.
    Result<void> r;
    (void)((I == index ? (r = read_one<I>(va, out), true) : false) || ...);
    return r;
  }

  template <std::size_t I>
  static Result<void> read_one(VariantAccess& va, std::optional<V>& out) {
    using A = std::variant_alternative_t<I, V>;
    // A constant here, unlike in serialize_enum, so only the branch for this kind is compiled. A
    // kind that does not fit its alternative is therefore a compile error on the reading side.
    constexpr VariantShape vs = shape.variants[I];
    if constexpr (vs.kind == VariantKind::Unit) {
      VANDO_TRY(va.unit_variant());
      // Chosen by index and not by type, so that two alternatives of the same type stay distinct.
      out.emplace(std::in_place_index<I>);
      return {};
    } else if constexpr (vs.kind == VariantKind::Newtype) {
      // The callback can return only success or an error, so the decoded payload is carried out
      // through this variable.
      std::optional<A> payload;
      VANDO_TRY(va.newtype_variant([&](Deserializer& inner) -> Result<void> {
        payload.emplace(VANDO_TRY(Deserialize<A>::deserialize(inner)));
        return {};
      }));
      out.emplace(std::in_place_index<I>, std::move(*payload));
      return {};
    } else {
      // Static because the visitor keeps a reference to it.
      static constexpr auto inner = serde_shape(ShapeOf<A>{});
      auto visitor = make_struct_visitor(inner, "struct variant ");
      // The visitor is filled in place and its value taken afterwards. Its prefix makes length
      // errors read "struct variant X with 2 elements".
      VANDO_TRY(va.struct_variant(inner.field_names, visitor));
      out.emplace(std::in_place_index<I>, std::move(*visitor.value));
      return {};
    }
  }
};

}  // namespace detail

// ---------------------------------------------------------------- writing

template <HasShape T>
struct Serialize<T> {
  static Result<void> serialize(const T& value, Serializer& s) {
    static constexpr auto shape = serde_shape(ShapeOf<T>{});
    using Shape = std::remove_cvref_t<decltype(shape)>;
    if constexpr (detail::IsStructShape<Shape>::value) {
      // The count covers every field, empty optionals included, which agrees with write_fields
      // writing each one. An error while writing returns before end() is called.
      SerializeStruct* st = VANDO_TRY(s.serialize_struct(shape.name, shape.field_names.size()));
      VANDO_TRY(detail::write_fields(value, shape, *st));
      return st->end();
    } else if constexpr (detail::IsUnitStructShape<Shape>::value) {
      (void)value;
      return s.serialize_unit_struct(shape.name);
    } else if constexpr (detail::IsUnitEnumShape<Shape>::value) {
      // The enumerator's value is the subscript into the names, so the values must run from 0 in
      // the order of the list. With three names, value 2 picks the last one.
      auto index = static_cast<std::uint32_t>(value);
      return s.serialize_unit_variant(shape.name, index, shape.variants[index]);
    } else {
      return detail::serialize_enum(value, shape, s);
    }
  }
};

// ---------------------------------------------------------------- reading

template <HasShape T>
struct Deserialize<T> {
  static Result<T> deserialize(Deserializer& d) {
    // Static because the local visitors below use it from their member functions, and because
    // StructVisitor keeps a reference to it.
    static constexpr auto shape = serde_shape(ShapeOf<T>{});
    using Shape = std::remove_cvref_t<decltype(shape)>;
    if constexpr (detail::IsStructShape<Shape>::value) {
      return read_struct(d, shape);
    } else if constexpr (detail::IsUnitStructShape<Shape>::value) {
      struct V final : ValueVisitor<T> {
        std::string expecting() const override { return "unit struct " + std::string(shape.name); }
        Result<void> visit_unit() override {
          // There is nothing to read into a unit struct, so T must be constructible without
          // arguments.
          this->value.emplace();
          return {};
        }
      };
      return visit_with<T>(V{},
                           [&](Visitor& v) { return d.deserialize_unit_struct(shape.name, v); });
    } else if constexpr (detail::IsUnitEnumShape<Shape>::value) {
      struct V final : ValueVisitor<T> {
        std::string expecting() const override { return "enum " + std::string(shape.name); }
        Result<void> visit_enum(EnumAccess& data) override {
          std::size_t index = 0;
          VariantAccess* va = VANDO_TRY(data.variant([&](Deserializer& id) -> Result<void> {
            index = VANDO_TRY(detail::read_variant_identifier(id, shape.variants));
            return {};
          }));
          // The name alone does not finish the variant: the access object must also be told that
          // no content is expected, and its error ends the read.
          VANDO_TRY(va->unit_variant());
          // Reverses the cast in Serialize: position 2 becomes the enumerator with value 2.
          this->value.emplace(static_cast<T>(index));
          return {};
        }
      };
      return visit_with<T>(
          V{}, [&](Visitor& v) { return d.deserialize_enum(shape.name, shape.variants, v); });
    } else {
      return read_enum(d);
    }
  }

 private:
  // A separate template so that the member types can be deduced from the shape; T alone does not
  // give them.
  template <class... Ms>
  static Result<T> read_struct(Deserializer& d, const StructShape<T, Ms...>& shape) {
    return visit_with<T>(detail::StructVisitor<T, Ms...>(shape, "struct "), [&](Visitor& v) {
      return d.deserialize_struct(shape.name, shape.field_names, v);
    });
  }

  static Result<T> read_enum(Deserializer& d) {
    static constexpr auto shape = serde_shape(ShapeOf<T>{});
    return visit_with<T>(detail::EnumVisitor<T>{}, [&](Visitor& v) {
      return d.deserialize_enum(shape.name, shape.variant_names, v);
    });
  }
};

}  // namespace vando::serde
