/*
 * Walks a value through its serde callbacks and appends JSON text to a byte vector as it goes,
 * with no tree built in between. write_json makes one JsonOut, which holds the buffer reference,
 * the layout mode and the nesting depth, and hands the value a ValueSerializer over it. Scalars
 * are written at once; a sequence, map or struct gets that same serializer back as its builder,
 * which passes elements to fresh nested serializers and map keys to KeySerializer. Commas,
 * indentation and brackets rely on call order: the container is opened, each item is announced,
 * then end() closes it. An error can leave partial text behind, which write_json cuts off.
 */
#include "vando/format/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "vando/sys/utf8.h"

namespace vando::format {

namespace {

using serde::i128;
using serde::SerRef;
using serde::u128;

// ---------------------------------------------------------------- text output

// How each byte is written inside a JSON string: 0 = as is, 'u' = \u00XX, else the letter of a
// two-character escape.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// The decimal text of every byte value, padded to 4 bytes so it can be stored in one move.
struct ByteText {
  char text[4];
  std::uint8_t size;
};
// Unused bytes of an entry stay zero: 42 is stored as '4', '2', 0, 0 with size 2. A writer copies
// all four bytes but advances by size, so the next write covers the padding.
constexpr std::array<ByteText, 256> kByteText = [] {
  std::array<ByteText, 256> t{};
  for (int v = 0; v < 256; ++v) {
    ByteText& b = t[v];
    // For 207 the three digits come from 207 / 100 = 2, 207 / 10 % 10 = 0 and 207 % 10 = 7.
    if (v >= 100) {
      b.text[0] = static_cast<char>('0' + v / 100);
      b.text[1] = static_cast<char>('0' + v / 10 % 10);
      b.text[2] = static_cast<char>('0' + v % 10);
      b.size = 3;
    } else if (v >= 10) {
      b.text[0] = static_cast<char>('0' + v / 10);
      b.text[1] = static_cast<char>('0' + v % 10);
      b.size = 2;
    } else {
      b.text[0] = static_cast<char>('0' + v);
      b.size = 1;
    }
  }
  return t;
}();

// indent() copies a full 16 bytes from here on each store and newline() takes slices of up to 16,
// so the array must not become shorter than that.
constexpr char kSpaces[] = "                ";  // 16 spaces

JsonError key_must_be_a_string() {
  return JsonError::plain(JsonError::Category::Write, "key must be a string");
}

// The output buffer and the layout state shared by every value of one document.
class JsonOut {
 public:
  // Keeps a reference to the caller's vector, which must outlive this object; new text goes after
  // whatever the vector already holds.
  JsonOut(std::vector<std::uint8_t>& buf, bool pretty) : buf_(buf), pretty_(pretty) {}

  bool pretty() const { return pretty_; }
  std::size_t level() const { return level_; }
  std::vector<std::uint8_t>& buffer() { return buf_; }

  void put(char c) { buf_.push_back(static_cast<std::uint8_t>(c)); }
  void put(std::string_view s) {
    auto p = reinterpret_cast<const std::uint8_t*>(s.data());
    buf_.insert(buf_.end(), p, p + s.size());
  }

  // Opens an array or object; the elements follow one level deeper.
  void open(char bracket) {
    // The level is raised before any element is announced, so the line breaks made by element()
    // already carry the inner indentation.
    put(bracket);
    ++level_;
  }
  // Before every element or member: the comma after the previous one, then (pretty) the line
  // break and indentation.
  void element(bool first) {
    if (!first) put(',');
    if (pretty_) newline();
  }
  // Closes an array or object; an empty one stays on the opening line.
  void close(char bracket, bool empty) {
    // The level drops before the line break, so the bracket lines up with the line that opened the
    // container. Each open() needs exactly one close(), or the unsigned level drifts for the rest
    // of the document.
    --level_;
    if (pretty_ && !empty) newline();
    put(bracket);
  }
  void colon() {
    if (pretty_) {
      put(": ");
    } else {
      put(':');
    }
  }

  // Copies stretches of plain bytes in one piece and breaks only at bytes that need an escape. For
  // the three characters a"b it writes a, then the two-character escape, then b, all between
  // quotes.
  void string(std::string_view s) {
    put('"');
    const char* run = s.data();
    const char* end = s.data() + s.size();
    for (const char* p = run; p != end; ++p) {
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise give a
      // negative index.
      char esc = kEscape[static_cast<unsigned char>(*p)];
      if (esc == 0) continue;
      // Flushes the plain bytes before the escaped one, and the run then restarts just after it.
      // Two escapes in a row give an empty run, which appends nothing.
      put(std::string_view(run, p - run));
      run = p + 1;
      if (esc == 'u') {
        static constexpr char kHex[] = "0123456789abcdef";
        unsigned char c = static_cast<unsigned char>(*p);
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(u, 6));
      } else {
        char two[2] = {'\\', esc};
        put(std::string_view(two, 2));
      }
    }
    // Writes what follows the last escape, or the whole string when there was none.
    put(std::string_view(run, end - run));
    put('"');
  }

  template <class Int>
  void integer(Int v) {
    // 24 bytes hold any 64-bit value, the longest being 20 characters, so the to_chars result
    // needs no error check. The 8-bit types also come out as numbers, not as characters.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    put(std::string_view(buf, r.ptr - buf));
  }
  void integer128(u128 magnitude, bool negative) {
    // The largest magnitude, 2^128 - 1, has 39 digits, so 48 bytes leave room for the sign.
    char buf[48];
    char* p = buf + sizeof buf;
    // Digits come out lowest first and are stored backwards from the end of the buffer: 120 stores
    // 0, 2, 1 and reads as 120. Testing after the body makes zero print one digit.
    do {
      *--p = static_cast<char>('0' + static_cast<int>(magnitude % 10));
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    put(std::string_view(p, buf + sizeof buf - p));
  }
  void signed128(i128 v) {
    if (v < 0) {
      // Adding 1 before negating avoids overflow at the minimum: for -2^127 the signed part gives
      // 2^127 - 1, and the final 1 is added in unsigned arithmetic. For -5 it is 4 + 1 = 5.
      integer128(static_cast<u128>(-(v + 1)) + 1, true);
    } else {
      integer128(static_cast<u128>(v), false);
    }
  }

  // Kept generic so that a float is formatted at its own precision: 0.1f gives 0.1, whereas
  // widened to double it would print many more digits.
  template <class Float>
  void floating(Float v) {
    // JSON has no spelling for NaN or the infinities. Handling them here also means the text below
    // is always a finite number.
    if (!std::isfinite(v)) {
      put("null");
      return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, r.ptr - buf);
    put(text);
    // A float stays a float when read back: 1.0 is written "1.0", not "1".
    if (text.find_first_of(".e") == std::string_view::npos) put(".0");
  }

  // Bytes as an array of numbers, in one pass over a buffer sized for the worst case.
  void bytes(std::span<const std::uint8_t> v) {
    // The compact branch below turns the last comma into the closing bracket, so it needs at least
    // one element.
    if (v.empty()) {
      put("[]");
      return;
    }
    // This path writes its brackets itself and leaves level_ alone, so the element depth is worked
    // out as level_ + 1.
    const std::size_t inner = pretty_ ? 2 * (level_ + 1) : 0;
    const std::size_t outer = pretty_ ? 2 * level_ : 0;
    // Per element: ",\n", the indentation and at most 3 digits; the slack covers the 4-byte
    // digit stores and the 16-byte indentation stores that run past the element's end.
    const std::size_t old = buf_.size();
    // Three bytes in pretty mode at level 0 have inner 2 and outer 0, giving 2 + 3 * 7 + 1 + 0 + 1
    // + 32 = 57 bytes beyond the old size. The resize may move the storage, so the write pointer
    // is taken only afterwards.
    buf_.resize(old + 2 + v.size() * (2 + inner + 3) + 1 + outer + 1 + 32);
    std::uint8_t* p = buf_.data() + old;
    *p++ = '[';
    if (!pretty_) {
      for (std::uint8_t b : v) {
        const ByteText& t = kByteText[b];
        std::memcpy(p, t.text, 4);
        p += t.size;
        *p++ = ',';
      }
      // Each element left a comma behind it, so the last one is replaced: [1,2, becomes [1,2].
      p[-1] = ']';
    } else {
      bool first = true;
      for (std::uint8_t b : v) {
        if (!first) *p++ = ',';
        first = false;
        *p++ = '\n';
        p = indent(p, inner);
        const ByteText& t = kByteText[b];
        std::memcpy(p, t.text, 4);
        p += t.size;
      }
      *p++ = '\n';
      p = indent(p, outer);
      *p++ = ']';
    }
    // Drops the unused worst-case space, leaving the size at the last byte really written.
    buf_.resize(p - buf_.data());
  }

 private:
  void newline() {
    put('\n');
    // Indents in pieces of at most 16 spaces: level 9 needs 18, written as 16 and then 2.
    std::size_t n = 2 * level_;
    while (n > 0) {
      std::size_t k = n < 16 ? n : 16;
      put(std::string_view(kSpaces, k));
      n -= k;
    }
  }
  // Writes `n` spaces at `p` in 16-byte stores (may write up to 15 bytes past the end).
  static std::uint8_t* indent(std::uint8_t* p, std::size_t n) {
    // For 18 spaces, stores at offsets 0 and 16 touch 32 bytes, and the returned pointer is only
    // 18 further on. Later writes cover the extra 14 or the final resize drops them.
    for (std::size_t k = 0; k < n; k += 16) std::memcpy(p + k, kSpaces, 16);
    return p + n;
  }

  std::vector<std::uint8_t>& buf_;
  bool pretty_;
  // Shared by all nested serializers of a document, so depth carries across them without being
  // passed along.
  std::size_t level_ = 0;
};

// ---------------------------------------------------------------- map keys

// Writes one map key; only the kinds that have a string form are accepted.
class KeySerializer final : public serde::Serializer {
 public:
  explicit KeySerializer(JsonOut& out) : out_(out) {}

  // Refused even though true and false have a text form; the same goes for floats below.
  Result<void> serialize_bool(bool) override { return fail(key_must_be_a_string()); }
  // Object keys in JSON are strings, so integers are wrapped in quotes: 5 becomes "5".
  Result<void> serialize_i8(std::int8_t v) override { return quoted(v); }
  Result<void> serialize_i16(std::int16_t v) override { return quoted(v); }
  Result<void> serialize_i32(std::int32_t v) override { return quoted(v); }
  Result<void> serialize_i64(std::int64_t v) override { return quoted(v); }
  Result<void> serialize_i128(i128 v) override {
    out_.put('"');
    out_.signed128(v);
    out_.put('"');
    return {};
  }
  Result<void> serialize_u8(std::uint8_t v) override { return quoted(v); }
  Result<void> serialize_u16(std::uint16_t v) override { return quoted(v); }
  Result<void> serialize_u32(std::uint32_t v) override { return quoted(v); }
  Result<void> serialize_u64(std::uint64_t v) override { return quoted(v); }
  Result<void> serialize_u128(u128 v) override {
    out_.put('"');
    out_.integer128(v, false);
    out_.put('"');
    return {};
  }
  Result<void> serialize_f32(float) override { return fail(key_must_be_a_string()); }
  Result<void> serialize_f64(double) override { return fail(key_must_be_a_string()); }
  Result<void> serialize_char(char32_t v) override {
    char buf[sys::kMaxUtf8Length];
    // Goes through string() because the character itself may need an escape, such as a quote or a
    // line feed.
    out_.string(std::string_view(buf, sys::encode_utf8(v, buf)));
    return {};
  }
  Result<void> serialize_str(std::string_view v) override {
    out_.string(v);
    return {};
  }
  Result<void> serialize_bytes(std::span<const std::uint8_t>) override {
    return fail(key_must_be_a_string());
  }
  Result<void> serialize_none() override { return fail(key_must_be_a_string()); }
  // An optional key is refused even when it holds a string, unlike a newtype struct, which is
  // unwrapped.
  Result<void> serialize_some(SerRef) override { return fail(key_must_be_a_string()); }
  Result<void> serialize_unit() override { return fail(key_must_be_a_string()); }
  Result<void> serialize_unit_struct(std::string_view) override {
    return fail(key_must_be_a_string());
  }
  Result<void> serialize_unit_variant(std::string_view, std::uint32_t,
                                      std::string_view variant) override {
    out_.string(variant);
    return {};
  }
  Result<void> serialize_newtype_struct(std::string_view, SerRef value) override {
    // Passes this same serializer on, so the inner key is held to the same rules and a newtype
    // around a bool still fails.
    return value.serialize(*this);
  }
  Result<void> serialize_newtype_variant(std::string_view, std::uint32_t, std::string_view,
                                         SerRef) override {
    return fail(key_must_be_a_string());
  }
  Result<serde::SerializeSeq*> serialize_seq(std::optional<std::size_t>) override {
    return fail(key_must_be_a_string());
  }
  Result<serde::SerializeSeq*> serialize_tuple(std::size_t) override {
    return fail(key_must_be_a_string());
  }
  Result<serde::SerializeSeq*> serialize_tuple_struct(std::string_view, std::size_t) override {
    return fail(key_must_be_a_string());
  }
  Result<serde::SerializeSeq*> serialize_tuple_variant(std::string_view, std::uint32_t,
                                                       std::string_view, std::size_t) override {
    return fail(key_must_be_a_string());
  }
  Result<serde::SerializeMap*> serialize_map(std::optional<std::size_t>) override {
    return fail(key_must_be_a_string());
  }
  Result<serde::SerializeStruct*> serialize_struct(std::string_view, std::size_t) override {
    return fail(key_must_be_a_string());
  }
  Result<serde::SerializeStruct*> serialize_struct_variant(std::string_view, std::uint32_t,
                                                           std::string_view, std::size_t) override {
    return fail(key_must_be_a_string());
  }

 private:
  template <class Int>
  Result<void> quoted(Int v) {
    out_.put('"');
    out_.integer(v);
    out_.put('"');
    return {};
  }

  JsonOut& out_;
};

// ---------------------------------------------------------------- values

// Writes one value. For a compound value it is also the builder that receives the elements;
// each element is written by a fresh ValueSerializer on the stack.
class ValueSerializer final : public serde::Serializer,
                              public serde::SerializeSeq,
                              public serde::SerializeMap,
                              public serde::SerializeStruct {
 public:
  explicit ValueSerializer(JsonOut& out) : out_(out) {}

  Result<void> serialize_bool(bool v) override {
    out_.put(v ? std::string_view("true") : std::string_view("false"));
    return {};
  }
  Result<void> serialize_i8(std::int8_t v) override { return integer(v); }
  Result<void> serialize_i16(std::int16_t v) override { return integer(v); }
  Result<void> serialize_i32(std::int32_t v) override { return integer(v); }
  Result<void> serialize_i64(std::int64_t v) override { return integer(v); }
  Result<void> serialize_i128(i128 v) override {
    out_.signed128(v);
    return {};
  }
  Result<void> serialize_u8(std::uint8_t v) override { return integer(v); }
  Result<void> serialize_u16(std::uint16_t v) override { return integer(v); }
  Result<void> serialize_u32(std::uint32_t v) override { return integer(v); }
  Result<void> serialize_u64(std::uint64_t v) override { return integer(v); }
  Result<void> serialize_u128(u128 v) override {
    out_.integer128(v, false);
    return {};
  }
  Result<void> serialize_f32(float v) override {
    out_.floating(v);
    return {};
  }
  Result<void> serialize_f64(double v) override {
    out_.floating(v);
    return {};
  }
  Result<void> serialize_char(char32_t v) override {
    char buf[sys::kMaxUtf8Length];
    out_.string(std::string_view(buf, sys::encode_utf8(v, buf)));
    return {};
  }
  Result<void> serialize_str(std::string_view v) override {
    out_.string(v);
    return {};
  }
  Result<void> serialize_bytes(std::span<const std::uint8_t> v) override {
    out_.bytes(v);
    return {};
  }
  Result<void> serialize_none() override { return null(); }
  // Nothing has been written and no state changed yet, so the inner value can use this serializer
  // as if it were the original one.
  Result<void> serialize_some(SerRef value) override { return value.serialize(*this); }
  Result<void> serialize_unit() override { return null(); }
  Result<void> serialize_unit_struct(std::string_view) override { return null(); }
  Result<void> serialize_unit_variant(std::string_view, std::uint32_t,
                                      std::string_view variant) override {
    out_.string(variant);
    return {};
  }
  Result<void> serialize_newtype_struct(std::string_view, SerRef value) override {
    return value.serialize(*this);
  }
  Result<void> serialize_newtype_variant(std::string_view, std::uint32_t, std::string_view variant,
                                         SerRef value) override {
    // The content gets its own serializer so that its builder state stays apart. No builder is
    // returned to the caller here, so end() will not run and the variant's brace is closed
    // directly.
    open_variant(variant);
    ValueSerializer inner(out_);
    VANDO_TRY(value.serialize(inner));
    out_.close('}', false);
    return {};
  }

  // The announced length is ignored; whether the container is empty is learned from the calls that
  // follow. The returned pointer is this object, so it must stay alive until end().
  Result<serde::SerializeSeq*> serialize_seq(std::optional<std::size_t>) override {
    open('[');
    return static_cast<serde::SerializeSeq*>(this);
  }
  Result<serde::SerializeSeq*> serialize_tuple(std::size_t) override {
    open('[');
    return static_cast<serde::SerializeSeq*>(this);
  }
  Result<serde::SerializeSeq*> serialize_tuple_struct(std::string_view, std::size_t) override {
    open('[');
    return static_cast<serde::SerializeSeq*>(this);
  }
  Result<serde::SerializeSeq*> serialize_tuple_variant(std::string_view, std::uint32_t,
                                                       std::string_view variant,
                                                       std::size_t) override {
    // The outer object must come first, as open() then records the inner bracket for end(). With
    // elements 1 and 2 and the name P, the compact result is {"P":[1,2]}.
    open_variant(variant);
    open('[');
    return static_cast<serde::SerializeSeq*>(this);
  }
  Result<serde::SerializeMap*> serialize_map(std::optional<std::size_t>) override {
    open('{');
    return static_cast<serde::SerializeMap*>(this);
  }
  Result<serde::SerializeStruct*> serialize_struct(std::string_view, std::size_t) override {
    open('{');
    return static_cast<serde::SerializeStruct*>(this);
  }
  Result<serde::SerializeStruct*> serialize_struct_variant(std::string_view, std::uint32_t,
                                                           std::string_view variant,
                                                           std::size_t) override {
    open_variant(variant);
    open('{');
    return static_cast<serde::SerializeStruct*>(this);
  }

  // SerializeSeq
  Result<void> serialize_element(SerRef value) override {
    // The flag is read before it is cleared, so only the first element goes without a comma.
    out_.element(empty_);
    empty_ = false;
    ValueSerializer inner(out_);
    return value.serialize(inner);
  }

  // SerializeMap
  Result<void> serialize_key(SerRef key) override {
    // The key writes the separator for the whole entry, and serialize_value adds just the colon,
    // so the two must alternate, key first. Keys are not compared, so a repeated key is written
    // again.
    out_.element(empty_);
    empty_ = false;
    KeySerializer inner(out_);
    return key.serialize(inner);
  }
  Result<void> serialize_value(SerRef value) override {
    out_.colon();
    ValueSerializer inner(out_);
    return value.serialize(inner);
  }

  // SerializeStruct
  Result<void> serialize_field(std::string_view name, SerRef value) override {
    out_.element(empty_);
    empty_ = false;
    // Field names are escaped like any other string.
    out_.string(name);
    out_.colon();
    ValueSerializer inner(out_);
    return value.serialize(inner);
  }

  // The end of any of the three builders.
  Result<void> end() override {
    // The inner container closes first, then the variant's object. The latter is passed as not
    // empty because it holds the variant member, so in pretty mode its brace gets its own line
    // even around an empty [].
    out_.close(close_, empty_);
    if (in_variant_) out_.close('}', false);
    return {};
  }

 private:
  template <class Int>
  Result<void> integer(Int v) {
    out_.integer(v);
    return {};
  }
  Result<void> null() {
    out_.put("null");
    return {};
  }
  void open(char bracket) {
    out_.open(bracket);
    // Remembers the matching bracket, since end() is shared by arrays and objects and is not told
    // which one it closes.
    close_ = bracket == '[' ? ']' : '}';
    empty_ = true;
  }
  // `{"variant":` with its one member started; the caller writes the content and closes.
  void open_variant(std::string_view variant) {
    out_.open('{');
    // Passing true leaves out the comma but still gives the line break in pretty mode. The fields
    // empty_ and close_ are not touched, as they describe the content inside the variant.
    out_.element(true);
    out_.string(variant);
    out_.colon();
    in_variant_ = true;
  }

  JsonOut& out_;
  char close_ = ']';
  // Kept per serializer, not in JsonOut, so that finishing a nested container does not disturb the
  // comma state of the one around it.
  bool empty_ = true;
  // Tells end() that a second closing brace is due.
  bool in_variant_ = false;
};

}  // namespace

Result<void> write_json(serde::SerRef value, bool pretty, std::vector<std::uint8_t>& out) {
  // The vector may already hold data, so the rollback point is its current size, not zero.
  const std::size_t start = out.size();
  out.reserve(start + 128);
  JsonOut json(out, pretty);
  ValueSerializer ser(json);
  Result<void> r = value.serialize(ser);
  // Removes everything this call appended, including half-written containers, and keeps the
  // earlier content; the error itself is returned as it came.
  if (!r) out.resize(start);
  return r;
}

}  // namespace vando::format
