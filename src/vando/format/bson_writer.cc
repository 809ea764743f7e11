/*
 * Serialises a value into BSON bytes by way of an in-memory tree. The value is first turned into
 * the tree, then one recursive walk appends the tree to a libbson document, going back and forth
 * between a step that writes one value under a key and steps that open a nested document or array.
 * The walk keeps no state of its own: the open document, the key and the nesting level travel as
 * arguments. Errors travel back up through the same calls, and each nested document is closed on
 * the way, so the top level can copy or free the buffer in one place.
 */
#include "vando/format/bson_writer.h"

#include <bson.h>
#include <fmt/format.h>

#include <limits>
#include <span>
#include <type_traits>
#include <variant>

#include "vando/format/bson_reader.h"
#include "vando/ir/ir.h"

namespace vando::format {

void BsonWriteError::debug(std::string& out) const {
  // Indexed by the numeric value of Kind, so the order must follow the enum's declaration:
  // IntegerOutOfRange is 3 and takes the fourth name.
  static constexpr std::string_view kNames[] = {"NotADocument",      "BadKey",  "NulInKey",
                                                "IntegerOutOfRange", "TooDeep", "TooLarge"};
  out.append("BsonWriteError { kind: ");
  out.append(kNames[static_cast<std::size_t>(kind_)]);
  out.append(", message: ");
  debug_quoted(out, message_);
  out.append(" }");
}

namespace {

using IR = ir::IntermediateRepresentation;
using Kind = BsonWriteError::Kind;

VANDOError too_large() { return BsonWriteError(Kind::TooLarge, "BSON document too large"); }
VANDOError too_deep() {
  return BsonWriteError(Kind::TooDeep, fmt::format("nesting deeper than {} levels", kBsonMaxDepth));
}

// Encodes one code point as one to four bytes. U+20AC takes the three-byte branch: the top 4 bits
// give E2, the middle 6 give 82 and the low 6 give AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The text of a map key.
Result<std::string> key_text(const IR& key) {
  std::string text;
  const bool ok = std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // The char32_t test must come before the integral one, because char32_t is an integral
          // type: 'A' would otherwise become the key "65".
          text = v;
        } else if constexpr (std::is_same_v<T, char32_t>) {
          append_utf8(text, v);
        } else if constexpr (std::is_same_v<T, serde::i128> || std::is_same_v<T, serde::u128>) {
          text = fmt::format("{}", v);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          // bool is integral too and is excluded here, so a boolean key ends as BadKey.
          text = std::to_string(v);
        } else {
          return false;
        }
        return true;
      },
      key.value());
  if (!ok) {
    return fail(BsonWriteError(
        Kind::BadKey,
        fmt::format("BSON keys must be strings or integers, not {}", ir::kind_name(key.kind()))));
  }
  // BSON stores a key as text ended by a zero byte, so a NUL inside would cut it short. Checking
  // the finished text also catches the char U+0000.
  if (text.find('\0') != std::string::npos) {
    return fail(BsonWriteError(Kind::NulInKey, "BSON keys cannot hold a NUL character"));
  }
  return text;
}

// Throughout, `depth` is the level of the document being appended to, with the outermost at 1.
// Whatever opens a child passes a level one higher for the child's content.
class Writer {
 public:
  // Appends the entries of a map or struct tree to `doc`.
  Result<void> fields(bson_t* doc, const IR& tree, int depth) {
    if (depth > kBsonMaxDepth) return fail(too_deep());
    if (const auto* map = tree.get_if<IR::Map>()) {
      for (const IR::MapEntry& entry : map->entries) {
        std::string key = VANDO_TRY(key_text(entry.key));
        VANDO_TRY(value(doc, key, entry.value, depth));
      }
      return {};
    }
    if (const auto* s = tree.get_if<IR::Struct>()) return struct_fields(doc, s->fields, depth);
    return fail(BsonWriteError(Kind::NotADocument,
                               fmt::format("a BSON document must be a map or a struct, not {}",
                                           ir::kind_name(tree.kind()))));
  }

 private:
  // Kept apart from fields() because a struct variant has a field list but no struct tree to pass.
  Result<void> struct_fields(bson_t* doc, const std::vector<IR::StructField>& fields, int depth) {
    for (const IR::StructField& field : fields) {
      if (!field.value) continue;  // skipped by the writer
      // Field names do not go through key_text, so the NUL check is repeated here.
      if (field.name.find('\0') != std::string_view::npos) {
        return fail(BsonWriteError(Kind::NulInKey, "BSON keys cannot hold a NUL character"));
      }
      VANDO_TRY(value(doc, field.name, *field.value, depth));
    }
    return {};
  }

  // Appends `elements` as the array `key`.
  Result<void> array(bson_t* doc, std::string_view key, const std::vector<IR>& elements,
                     int depth) {
    // Tested before anything is opened: with the limit at 100, an array inside a level 100
    // document would be level 101 and is refused.
    if (depth + 1 > kBsonMaxDepth) return fail(too_deep());
    // While the child is open, libbson requires that the parent is left alone; the matching end
    // call makes it usable again.
    bson_t child;
    if (!bson_append_array_begin(doc, key.data(), static_cast<int>(key.size()), &child)) {
      return fail(too_large());
    }
    // Holds the first error instead of returning at once, so that the loop stops but the array is
    // still closed.
    Result<void> written;
    for (std::size_t i = 0; written && i < elements.size(); ++i) {
      // BSON arrays are documents keyed by decimal position, so three elements get "0", "1" and
      // "2".
      written = value(&child, std::to_string(i), elements[i], depth + 1);
    }
    if (!bson_append_array_end(doc, &child)) return fail(too_large());
    return written;
  }

  // Appends a document `key` whose entries `fill` writes.
  template <class Fill>
  Result<void> document(bson_t* doc, std::string_view key, int depth, Fill fill) {
    if (depth + 1 > kBsonMaxDepth) return fail(too_deep());
    bson_t child;
    if (!bson_append_document_begin(doc, key.data(), static_cast<int>(key.size()), &child)) {
      return fail(too_large());
    }
    // As in array(), an error from `fill` is kept until the child has been closed.
    Result<void> written = fill(&child);
    if (!bson_append_document_end(doc, &child)) return fail(too_large());
    return written;
  }

  // Writes an integer as Int64 after a range check made in its own type, before the narrowing
  // cast.
  Result<void> int64(bson_t* doc, std::string_view key, auto v) {
    using T = decltype(v);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    bool fits = true;
    // i128 is named separately because std::is_signed_v may be false for it, depending on the
    // language mode.
    if constexpr (std::is_signed_v<T> || std::is_same_v<T, serde::i128>) {
      fits = v >= static_cast<T>(kMin) && v <= static_cast<T>(kMax);
    } else {
      // No lower bound here: kMin cast to u64 is 2^63, which would refuse 5. For u32, kMax casts
      // to 4294967295, so each value passes; u64 9223372036854775808 is refused.
      fits = v <= static_cast<T>(kMax);
    }
    if (!fits) {
      return fail(BsonWriteError(Kind::IntegerOutOfRange,
                                 fmt::format("integer {} does not fit a BSON Int64", v)));
    }
    return ok(bson_append_int64(doc, key.data(), static_cast<int>(key.size()),
                                static_cast<std::int64_t>(v)));
  }

  static Result<void> ok(bool appended) {
    if (!appended) return fail(too_large());
    return {};
  }

  Result<void> value(bson_t* doc, std::string_view key, const IR& tree, int depth) {
    const char* k = key.data();
    const int n = static_cast<int>(key.size());
    return std::visit(
        [&](const auto& v) -> Result<void> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            return ok(bson_append_bool(doc, k, n, v));
          } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                               std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint8_t> ||
                               std::is_same_v<T, std::uint16_t>) {
            // The largest of these, u16 65535, fits Int32; u32 can exceed 2147483647 and so takes
            // the Int64 branch.
            return ok(bson_append_int32(doc, k, n, static_cast<std::int32_t>(v)));
          } else if constexpr (std::is_same_v<T, std::int64_t> ||
                               std::is_same_v<T, std::uint32_t> ||
                               std::is_same_v<T, std::uint64_t> || std::is_same_v<T, serde::i128> ||
                               std::is_same_v<T, serde::u128>) {
            return int64(doc, key, v);
          } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
            return ok(bson_append_double(doc, k, n, static_cast<double>(v)));
          } else if constexpr (std::is_same_v<T, char32_t>) {
            std::string text;
            append_utf8(text, v);
            return ok(bson_append_utf8(doc, k, n, text.data(), static_cast<int>(text.size())));
          } else if constexpr (std::is_same_v<T, std::string>) {
            // The length is given explicitly, so a NUL inside a text value is kept, unlike in a
            // key.
            return ok(bson_append_utf8(doc, k, n, v.data(), static_cast<int>(v.size())));
          } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            return ok(bson_append_binary(doc, k, n, BSON_SUBTYPE_BINARY, v.data(),
                                         static_cast<std::uint32_t>(v.size())));
          } else if constexpr (std::is_same_v<T, IR::Option>) {
            if (v.value == nullptr) return ok(bson_append_null(doc, k, n));
            // Adds no level, since no document is opened. A present value that is itself unit
            // comes out as Null, just like an absent one.
            return value(doc, key, *v.value, depth);
          } else if constexpr (std::is_same_v<T, IR::Unit> || std::is_same_v<T, IR::UnitStruct>) {
            return ok(bson_append_null(doc, k, n));
          } else if constexpr (std::is_same_v<T, IR::UnitVariant>) {
            return ok(
                bson_append_utf8(doc, k, n, v.variant.data(), static_cast<int>(v.variant.size())));
          } else if constexpr (std::is_same_v<T, IR::NewTypeStruct>) {
            return value(doc, key, *v.value, depth);
          } else if constexpr (std::is_same_v<T, IR::NewTypeVariant>) {
            // A variant A holding 5 under key k becomes k: {A: 5}; the content sits one level
            // below `doc`.
            return document(doc, key, depth, [&](bson_t* child) {
              return value(child, v.variant, *v.value, depth + 1);
            });
          } else if constexpr (std::is_same_v<T, IR::Seq> || std::is_same_v<T, IR::Tuple> ||
                               std::is_same_v<T, IR::TupleStruct>) {
            return array(doc, key, v.elements, depth);
          } else if constexpr (std::is_same_v<T, IR::TupleVariant>) {
            // Opens two levels, the document and the array in it. From level 99 the document is
            // allowed at 100, but the array would be 101 and fails.
            return document(doc, key, depth, [&](bson_t* child) {
              return array(child, v.variant, v.elements, depth + 1);
            });
          } else if constexpr (std::is_same_v<T, IR::Map> || std::is_same_v<T, IR::Struct>) {
            // Passes the whole `tree`, not `v`, because fields() itself tells maps from structs.
            return document(doc, key, depth,
                            [&](bson_t* child) { return fields(child, tree, depth + 1); });
          } else {
            // Stops compilation if the tree gains an alternative that no branch above handles.
            static_assert(std::is_same_v<T, IR::StructVariant>);
            return document(doc, key, depth, [&](bson_t* child) {
              return document(child, v.variant, depth + 1, [&](bson_t* inner) {
                // The inner document is two levels below `doc`, one for the variant's name and one
                // for its fields.
                return struct_fields(inner, v.fields, depth + 2);
              });
            });
          }
        },
        tree.value());
  }
};

}  // namespace

Result<std::vector<std::uint8_t>> write_bson(serde::SerRef value) {
  // A failure here returns before bson_init, so there is nothing to free.
  IR tree = VANDO_TRY(ir::to_ir(value));
  bson_t doc;
  bson_init(&doc);
  // Kept in a variable rather than unwrapped with VANDO_TRY, so that bson_destroy runs on failure
  // as well.
  Result<void> written = Writer().fields(&doc, tree, 1);
  std::vector<std::uint8_t> bytes;
  if (written) {
    const std::uint8_t* data = bson_get_data(&doc);
    // The data belongs to `doc` and must be copied before the destroy. `len` counts the whole
    // document: an empty map gives 5 bytes, a 4-byte length and the closing zero.
    bytes.assign(data, data + doc.len);
  }
  bson_destroy(&doc);
  if (!written) return fail(std::move(written).error());
  return bytes;
}

}  // namespace vando::format
