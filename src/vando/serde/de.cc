#include "vando/serde/de.h"

#include <fmt/format.h>

#include "vando/sys/utf8.h"

namespace vando::serde {

namespace {

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

std::string i128_text(i128 v) {
  if (v < 0) return "-" + u128_text(static_cast<u128>(-(v + 1)) + 1);
  return u128_text(static_cast<u128>(v));
}

}  // namespace

Result<void> Visitor::visit_bool(bool v) { return fail(invalid_type(Unexpected::boolean(v))); }
Result<void> Visitor::visit_i64(std::int64_t v) {
  return fail(invalid_type(Unexpected::signed_int(v)));
}
Result<void> Visitor::visit_i128(i128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return visit_i64(static_cast<std::int64_t>(v));
  return fail(invalid_type(Unexpected::other(fmt::format("integer `{}` as i128", i128_text(v)))));
}
Result<void> Visitor::visit_u64(std::uint64_t v) {
  return fail(invalid_type(Unexpected::unsigned_int(v)));
}
Result<void> Visitor::visit_u128(u128 v) {
  if (v <= UINT64_MAX) return visit_u64(static_cast<std::uint64_t>(v));
  return fail(invalid_type(Unexpected::other(fmt::format("integer `{}` as u128", u128_text(v)))));
}
Result<void> Visitor::visit_f64(double v) { return fail(invalid_type(Unexpected::floating(v))); }
Result<void> Visitor::visit_char(char32_t v) {
  char buf[sys::kMaxUtf8Length];
  return visit_str(std::string_view(buf, sys::encode_utf8(v, buf)));
}
Result<void> Visitor::visit_str(std::string_view v) {
  return fail(invalid_type(Unexpected::str(v)));
}
Result<void> Visitor::visit_bytes(std::span<const std::uint8_t>) {
  return fail(invalid_type(Unexpected::bytes()));
}
Result<void> Visitor::visit_none() { return fail(invalid_type(Unexpected::option())); }
Result<void> Visitor::visit_some(Deserializer&) { return fail(invalid_type(Unexpected::option())); }
Result<void> Visitor::visit_unit() { return fail(invalid_type(Unexpected::unit())); }
Result<void> Visitor::visit_newtype_struct(Deserializer&) {
  return fail(invalid_type(Unexpected::newtype_struct()));
}
Result<void> Visitor::visit_seq(SeqAccess&) { return fail(invalid_type(Unexpected::seq())); }
Result<void> Visitor::visit_map(MapAccess&) { return fail(invalid_type(Unexpected::map())); }
Result<void> Visitor::visit_enum(EnumAccess&) {
  return fail(invalid_type(Unexpected::enumeration()));
}

Result<void> IgnoredAnyVisitor::visit_some(Deserializer& d) { return skip_item(d); }
Result<void> IgnoredAnyVisitor::visit_newtype_struct(Deserializer& d) { return skip_item(d); }

Result<void> IgnoredAnyVisitor::visit_seq(SeqAccess& seq) {
  for (;;) {
    bool more = VANDO_TRY(seq.next_element([](Deserializer& d) { return skip_item(d); }));
    if (!more) return {};
  }
}

Result<void> IgnoredAnyVisitor::visit_map(MapAccess& map) {
  for (;;) {
    bool more = VANDO_TRY(map.next_key([](Deserializer& d) { return skip_item(d); }));
    if (!more) return {};
    VANDO_TRY(map.next_value([](Deserializer& d) { return skip_item(d); }));
  }
}

Result<void> IgnoredAnyVisitor::visit_enum(EnumAccess& data) {
  VariantAccess* variant = VANDO_TRY(data.variant([](Deserializer& d) { return skip_item(d); }));
  return variant->newtype_variant([](Deserializer& d) { return skip_item(d); });
}

Result<void> skip_item(Deserializer& d) {
  IgnoredAnyVisitor v;
  return d.deserialize_ignored_any(v);
}

Result<std::size_t> skip_remaining_entries(MapAccess& map) {
  std::size_t count = 0;
  for (;;) {
    bool more = VANDO_TRY(map.next_key([](Deserializer& d) { return skip_item(d); }));
    if (!more) return count;
    ++count;
    VANDO_TRY(map.next_value([](Deserializer& d) { return skip_item(d); }));
  }
}

}  // namespace vando::serde
