// schema_kind_entry<T>(): the registry entry of the schema kind whose schema type is T, with
// the five operations of SchemaKindEntry generated from T's own members.
//
// T provides: kKindName (the registered name), kTypeName (its qualified type name), Record (the
// kind's record type, with kRecordTypeName<Record> specialised), Serialize<T> and
// Deserialize<T> (its own serialised schema), copy construction (clone), operator==,
// debug(std::string&), serialise_value(const Record&, Serializer&) and
// deserialize_value(Deserializer&, const T& writer) -> Result<Record>.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vando/error/basic_error.h"
#include "vando/schema/dyn_schema.h"
#include "vando/schema/schema_kind.h"
#include "vando/serde/de_error.h"

namespace vando::schema {

template <class T>
concept SchemaKindType = serde::Serializable<T> && serde::Deserializable<T> &&
                         std::copy_constructible<T> && std::equality_comparable<T> &&
                         requires(const T& t, const typename T::Record& r, serde::Serializer& s,
                                  serde::Deserializer& d, std::string& out) {
                           { T::kKindName } -> std::convertible_to<std::string_view>;
                           { T::kTypeName } -> std::convertible_to<std::string_view>;
                           t.debug(out);
                           { t.serialise_value(r, s) } -> std::same_as<Result<void>>;
                           {
                             t.deserialize_value(d, t)
                           } -> std::same_as<Result<typename T::Record>>;
                         };

namespace detail {

template <class T>
std::unexpected<VANDOError> wrong_schema_type() {
  return fail(BasicVANDOError::owned(
      fmt::format("a schema of another kind was given to the '{}' schema kind", T::kKindName)));
}

}  // namespace detail

template <SchemaKindType T>
const SchemaKindEntry& schema_kind_entry() {
  using Record = typename T::Record;
  static const SchemaKindEntry entry = {
      .name = T::kKindName,
      .schema_type = &typeid(T),
      .schema_type_name = T::kTypeName,
      .serialize_schema = [](SchemaRef schema, serde::Serializer& s) -> Result<void> {
        const T* t = schema.get_if<T>();
        if (!t) return detail::wrong_schema_type<T>();
        return serde::Serialize<T>::serialize(*t, s);
      },
      .debug_schema =
          [](SchemaRef schema, std::string& out) {
            if (const T* t = schema.get_if<T>()) {
              t->debug(out);
            } else {
              out.append("<schema of another kind>");
            }
          },
      .deserialize_schema = [](serde::Deserializer& d) -> Result<DynSchema> {
        T t = VANDO_TRY(serde::Deserialize<T>::deserialize(d));
        return DynSchema(schema_kind_entry<T>(), std::make_shared<const T>(std::move(t)));
      },
      .pair_record = [](SchemaRef schema, RecordRef record) -> Result<StoredRecord> {
        const T* t = schema.get_if<T>();
        if (!t) return detail::wrong_schema_type<T>();
        const Record* r = record.get_if<Record>();
        if (!r) {
          return fail(serde::DeError::invalid_type(serde::Unexpected::other(record.type_name()),
                                                   T::kKindName));
        }
        return StoredRecord{
            t, r, [](const void* sp, const void* rp, serde::Serializer& s) -> Result<void> {
              return static_cast<const T*>(sp)->serialise_value(*static_cast<const Record*>(rp), s);
            }};
      },
      .deserialize_value = [](SchemaRef reader, serde::Deserializer& d,
                              SchemaRef writer) -> Result<AnyRecord> {
        const T* r = reader.get_if<T>();
        const T* w = writer.get_if<T>();
        if (!r || !w) return detail::wrong_schema_type<T>();
        Record value = VANDO_TRY(r->deserialize_value(d, *w));
        return AnyRecord::of(std::move(value));
      },
      .clone_schema = [](SchemaRef schema) -> std::shared_ptr<const void> {
        // Only called by DynSchema, whose inner schema is always of the entry's type.
        return std::make_shared<const T>(*schema.get_if<T>());
      },
      .equal_schemas =
          [](SchemaRef a, SchemaRef b) {
            const T* x = a.get_if<T>();
            const T* y = b.get_if<T>();
            return x && y && *x == *y;
          },
  };
  return entry;
}

// A DynSchema owning `schema`.
template <SchemaKindType T>
DynSchema make_dyn_schema(T schema) {
  return DynSchema(schema_kind_entry<T>(), std::make_shared<const T>(std::move(schema)));
}

}  // namespace vando::schema
