/*
 * Turns a field or variant key, given as a name or a number, into its position in a list of names,
 * and words the element count used in length errors. Each reader passes its visitor to
 * deserialize_identifier, and text, byte and integer keys all end in the visitor's value. The two
 * readers differ on a key that fits nothing: for fields the result is the list's size, a marker
 * the caller can skip on, while for variants it is an error.
 */
#include "vando/serde/shape.h"

#include <fmt/format.h>

namespace vando::serde::detail {

std::string struct_with_elements(std::string_view prefix, std::string_view name, std::size_t n) {
  return fmt::format("{}{} with {} {}", prefix, name, n, n == 1 ? "element" : "elements");
}

namespace {

std::size_t position_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

class FieldIdentifierVisitor final : public ValueVisitor<std::size_t> {
 public:
  explicit FieldIdentifierVisitor(std::span<const std::string_view> fields) : fields_(fields) {}
  std::string expecting() const override { return "field identifier"; }
  Result<void> visit_str(std::string_view s) override {
    value = position_of(fields_, s);
    return {};
  }
  Result<void> visit_bytes(std::span<const std::uint8_t> b) override {
    return visit_str(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  Result<void> visit_u64(std::uint64_t i) override {
    // With 3 fields, index 1 gives 1 and index 7 gives 3, the same marker an unknown name gets.
    // The comparison comes before the cast, so a huge index cannot be narrowed into a valid
    // position.
    value = i < fields_.size() ? static_cast<std::size_t>(i) : fields_.size();
    return {};
  }

 private:
  std::span<const std::string_view> fields_;
};

class VariantIdentifierVisitor final : public ValueVisitor<std::size_t> {
 public:
  explicit VariantIdentifierVisitor(std::span<const std::string_view> variants)
      : variants_(variants) {}
  std::string expecting() const override { return "variant identifier"; }
  Result<void> visit_str(std::string_view s) override {
    std::size_t i = position_of(variants_, s);
    // Callers treat a successful result as a valid position, so position_of's not-found marker
    // must not get past this point.
    if (i == variants_.size()) return fail(DeError::unknown_variant(s, variants_));
    value = i;
    return {};
  }
  Result<void> visit_bytes(std::span<const std::uint8_t> b) override {
    return visit_str(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  Result<void> visit_u64(std::uint64_t i) override {
    if (i >= variants_.size()) {
      return fail(DeError::invalid_value(
          Unexpected::unsigned_int(i), fmt::format("variant index 0 <= i < {}", variants_.size())));
    }
    value = static_cast<std::size_t>(i);
    return {};
  }

 private:
  std::span<const std::string_view> variants_;
};

}  // namespace

Result<std::size_t> read_field_identifier(Deserializer& d,
                                          std::span<const std::string_view> fields) {
  return visit_with<std::size_t>(FieldIdentifierVisitor(fields),
                                 [&](Visitor& v) { return d.deserialize_identifier(v); });
}

Result<std::size_t> read_variant_identifier(Deserializer& d,
                                            std::span<const std::string_view> variants) {
  return visit_with<std::size_t>(VariantIdentifierVisitor(variants),
                                 [&](Visitor& v) { return d.deserialize_identifier(v); });
}

}  // namespace vando::serde::detail
