#include "vando/format/json_reader.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vando/format/json_syntax.h"
#include "vando/serde/unexpected.h"
#include "vando/serde/unit_variant_access.h"

// The reader walks the document with simdjson's On-Demand iterator, which indexes the text in
// one pass and then parses each value when it is asked for. On-Demand reports *that* the text is
// malformed but not precisely where or how; whenever it reports a problem, the text is scanned
// once more by the syntax scanner (json_syntax.h), which names the first fault and its place.

namespace vando::format {

namespace {

namespace od = simdjson::ondemand;
using serde::Deserializer;
using serde::i128;
using serde::Seed;
using serde::u128;
using serde::Unexpected;
using serde::Visitor;
using Category = JsonError::Category;
using json_syntax::error_at;
using json_syntax::first_syntax_problem;
using json_syntax::is_digit;
using json_syntax::is_ws;
using json_syntax::SyntaxProblem;

// Short words for simdjson's error codes, used only when the scan finds nothing wrong.
const char* error_words(simdjson::error_code code) {
  switch (code) {
    case simdjson::CAPACITY:
      return "document too large";
    case simdjson::MEMALLOC:
      return "out of memory";
    case simdjson::DEPTH_ERROR:
      return "recursion limit exceeded";
    case simdjson::STRING_ERROR:
      return "invalid string";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "invalid literal";
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
      return "invalid number";
    case simdjson::UTF8_ERROR:
      return "invalid UTF-8";
    case simdjson::UNCLOSED_STRING:
      return "EOF while parsing a string";
    case simdjson::UNESCAPED_CHARS:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case simdjson::EMPTY:
      return "EOF while parsing a value";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return "EOF while parsing a list or object";
    case simdjson::TRAILING_CONTENT:
      return "trailing characters";
    default:
      return "invalid JSON";
  }
}

// ---------------------------------------------------------------- numbers

struct Number {
  enum class Kind : unsigned char { U64, I64, U128, I128, F64 } kind = Kind::U64;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  u128 wide_u = 0;
  i128 wide_i = 0;
  double f64 = 0;
};

enum class NumberStatus : unsigned char { Ok, Invalid, OutOfRange };

// Parses the JSON number that is exactly `s`. Integers become u64 (non-negative) or i64,
// u128 / i128 when wider, and f64 beyond 128 bits; "-0" is the float -0.0.
NumberStatus parse_number(std::string_view s, Number& out) {
  const std::size_t n = s.size();
  std::size_t p = 0;
  const bool negative = p < n && s[p] == '-';
  if (negative) ++p;
  const std::size_t int_start = p;
  if (p >= n) return NumberStatus::Invalid;
  if (s[p] == '0') {
    ++p;
  } else if (s[p] >= '1' && s[p] <= '9') {
    while (p < n && is_digit(s[p])) ++p;
  } else {
    return NumberStatus::Invalid;
  }
  const std::size_t int_end = p;
  std::size_t frac_start = p;
  std::size_t frac_end = p;
  bool is_float = false;
  std::int64_t exponent = 0;
  if (p < n && s[p] == '.') {
    is_float = true;
    frac_start = ++p;
    while (p < n && is_digit(s[p])) ++p;
    frac_end = p;
    if (frac_end == frac_start) return NumberStatus::Invalid;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    is_float = true;
    ++p;
    bool exp_negative = false;
    if (p < n && (s[p] == '+' || s[p] == '-')) exp_negative = s[p++] == '-';
    std::size_t exp_start = p;
    while (p < n && is_digit(s[p])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[p] - '0');
      ++p;
    }
    if (p == exp_start) return NumberStatus::Invalid;
    if (exp_negative) exponent = -exponent;
  }
  if (p != n) return NumberStatus::Invalid;

  if (!is_float) {
    constexpr u128 kMax = ~static_cast<u128>(0);
    u128 magnitude = 0;
    bool overflow = false;
    for (std::size_t k = int_start; k < int_end; ++k) {
      unsigned d = static_cast<unsigned>(s[k] - '0');
      if (magnitude > (kMax - d) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        if (magnitude <= std::numeric_limits<std::uint64_t>::max()) {
          out.kind = Number::Kind::U64;
          out.u64 = static_cast<std::uint64_t>(magnitude);
        } else {
          out.kind = Number::Kind::U128;
          out.wide_u = magnitude;
        }
        return NumberStatus::Ok;
      }
      if (magnitude == 0) {
        out.kind = Number::Kind::F64;
        out.f64 = -0.0;
        return NumberStatus::Ok;
      }
      if (magnitude <= static_cast<u128>(1) << 63) {
        out.kind = Number::Kind::I64;
        out.i64 = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(magnitude));
        return NumberStatus::Ok;
      }
      if (magnitude <= static_cast<u128>(1) << 127) {
        out.kind = Number::Kind::I128;
        out.wide_i = static_cast<i128>(0 - magnitude);
        return NumberStatus::Ok;
      }
    }
  }

  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + n, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range either way: too large is an error, too small rounds to zero. The decimal
    // magnitude is the place of the first non-zero digit plus the exponent.
    std::int64_t place = 0;
    bool found = false;
    for (std::size_t k = int_start; k < int_end && !found; ++k) {
      if (s[k] != '0') {
        place = static_cast<std::int64_t>(int_end - k) - 1;
        found = true;
      }
    }
    for (std::size_t k = frac_start; k < frac_end && !found; ++k) {
      if (s[k] != '0') {
        place = -static_cast<std::int64_t>(k - frac_start) - 1;
        found = true;
      }
    }
    if (found && place + exponent > 0) return NumberStatus::OutOfRange;
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + n) {
    return NumberStatus::Invalid;
  }
  out.kind = Number::Kind::F64;
  out.f64 = d;
  return NumberStatus::Ok;
}

std::string u128_text(u128 v) {
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf - p);
}

Result<void> visit_number(const Number& n, Visitor& visitor) {
  switch (n.kind) {
    case Number::Kind::U64:
      return visitor.visit_u64(n.u64);
    case Number::Kind::I64:
      return visitor.visit_i64(n.i64);
    case Number::Kind::U128:
      return visitor.visit_u128(n.wide_u);
    case Number::Kind::I128:
      return visitor.visit_i128(n.wide_i);
    case Number::Kind::F64:
      return visitor.visit_f64(n.f64);
  }
  return {};
}

Unexpected describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      return Unexpected::unsigned_int(n.u64);
    case Number::Kind::I64:
      return Unexpected::signed_int(n.i64);
    case Number::Kind::U128:
      return Unexpected::other("integer `" + u128_text(n.wide_u) + "`");
    case Number::Kind::I128:
      return Unexpected::other("integer `-" + u128_text(0 - static_cast<u128>(n.wide_i)) + "`");
    case Number::Kind::F64:
      return Unexpected::floating(n.f64);
  }
  return Unexpected::floating(n.f64);
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------- reader state

// Per-thread resources reused from one document to the next: the parser with its index
// buffers, the padded copy of the text and the room for byte arrays.
struct Slot {
  od::parser parser;
  std::unique_ptr<char[]> text;
  std::size_t capacity = 0;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t bytes_capacity = 0;
  bool busy = false;

  char* reserve(std::size_t n) {
    if (capacity < n) {
      std::size_t c = std::max<std::size_t>(n, 4096);
      text = std::make_unique_for_overwrite<char[]>(c);
      capacity = c;
    }
    return text.get();
  }
  // Room for the bytes of any byte array in a document of `text_size` bytes: each element takes
  // at least two characters (a digit and a comma or bracket).
  std::span<std::uint8_t> byte_room(std::size_t text_size) {
    const std::size_t n = text_size / 2 + 1;
    if (bytes_capacity < n) {
      std::size_t c = std::max<std::size_t>(n, 2048);
      bytes = std::make_unique_for_overwrite<std::uint8_t[]>(c);
      bytes_capacity = c;
    }
    return {bytes.get(), n};
  }
  // Gives back memory taken for an unusually large document.
  void trim() {
    constexpr std::size_t kKeep = std::size_t{1} << 20;
    if (capacity > kKeep) {
      text.reset();
      capacity = 0;
      parser = od::parser();
    }
    if (bytes_capacity > kKeep) {
      bytes.reset();
      bytes_capacity = 0;
    }
  }
};

// The thread's slot, or a fresh one when the thread's slot is in use (a document read while
// another is being read).
class SlotLease {
 public:
  SlotLease() {
    thread_local Slot shared;
    if (!shared.busy) {
      slot_ = &shared;
      shared.busy = true;
    } else {
      own_ = std::make_unique<Slot>();
      slot_ = own_.get();
    }
  }
  ~SlotLease() {
    if (!own_) {
      slot_->busy = false;
      slot_->trim();
    }
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  Slot& operator*() const { return *slot_; }

 private:
  Slot* slot_;
  std::unique_ptr<Slot> own_;
};

class Reader {
 public:
  Reader(std::string_view text, od::document&& doc, Slot& slot)
      : text_(text), doc_(std::move(doc)), slot_(slot) {}

  od::document& doc() { return doc_; }
  // Scratch room for one byte array; reused by the next one.
  std::span<std::uint8_t> byte_room() { return slot_.byte_room(text_.size()); }
  int& depth() { return depth_; }

  // The error for a fault that simdjson reported: the scan's account of the first fault, or
  // simdjson's own words at its current place.
  VANDOError syntax(simdjson::error_code code) {
    if (std::optional<SyntaxProblem> p = first_syntax_problem(text_)) {
      return error_at(text_, p->category, p->message, p->offset);
    }
    std::size_t offset = text_.size();
    auto location = doc_.current_location();
    if (!location.error()) offset = offset_of(location.value_unsafe());
    return error_at(text_, Category::Syntax, error_words(code), offset);
  }
  VANDOError at(Category category, std::string message, const char* where) {
    return error_at(text_, category, std::move(message), offset_of(where));
  }

  // The root value's bookkeeping, for the final whole-document check.
  void root_scalar(const char* end) {
    root_ = Root::Scalar;
    root_end_ = end;
  }
  void root_container() { root_ = Root::Container; }

  // After the action: the whole document must have been read.
  Result<void> finish() {
    const char* rest = nullptr;
    switch (root_) {
      case Root::Unread: {
        std::size_t p = 0;
        while (p < text_.size() && is_ws(text_[p])) ++p;
        rest = text_.data() + p;
        break;
      }
      case Root::Scalar:
        if (root_end_ >= text_.data() + text_.size()) return {};
        rest = root_end_;
        break;
      case Root::Container: {
        auto location = doc_.current_location();
        if (location.error()) return {};  // at the end
        rest = location.value_unsafe();
        break;
      }
    }
    if (std::optional<SyntaxProblem> p = first_syntax_problem(text_)) {
      return fail(error_at(text_, p->category, p->message, p->offset));
    }
    return fail(at(Category::Syntax, "trailing characters", rest));
  }

 private:
  enum class Root : unsigned char { Unread, Scalar, Container };

  std::size_t offset_of(const char* p) const {
    if (p < text_.data()) return 0;
    return std::min<std::size_t>(static_cast<std::size_t>(p - text_.data()), text_.size());
  }

  std::string_view text_;
  od::document doc_;
  Slot& slot_;
  int depth_ = 0;
  Root root_ = Root::Unread;
  const char* root_end_ = nullptr;
};

// Counts one level of nesting for as long as it lives.
class DepthGuard {
 public:
  explicit DepthGuard(Reader& r) : depth_(r.depth()) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

JsonError already_read() { return JsonError::plain(Category::Data, "the value was already read"); }

// ---------------------------------------------------------------- small readers

// An object key (or a variant name). Text requests see the string; number requests parse it,
// so that keys written from integers read back as integers.
class KeyDeserializer final : public Deserializer {
 public:
  explicit KeyDeserializer(std::string_view key) : key_(key) {}

  Result<void> deserialize_any(Visitor& v) override { return v.visit_str(key_); }
  Result<void> deserialize_i8(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_i16(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_i32(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_i64(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_i128(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_u8(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_u16(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_u32(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_u64(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_u128(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_f32(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_f64(Visitor& v) override { return numeric(v); }
  Result<void> deserialize_bytes(Visitor& v) override {
    return v.visit_bytes({reinterpret_cast<const std::uint8_t*>(key_.data()), key_.size()});
  }
  Result<void> deserialize_option(Visitor& v) override { return v.visit_some(*this); }
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                Visitor& v) override;

 private:
  Result<void> numeric(Visitor& v) {
    Number n;
    if (parse_number(key_, n) == NumberStatus::Ok) return visit_number(n, v);
    return v.visit_str(key_);
  }

  std::string_view key_;
};

Result<void> KeyDeserializer::deserialize_enum(std::string_view, std::span<const std::string_view>,
                                               Visitor& v) {
  serde::UnitVariantAccess<KeyDeserializer> access(key_);
  return v.visit_enum(access);
}

// An array element that the byte-array fast path already read as a number.
class ReplayedNumber final : public Deserializer {
 public:
  explicit ReplayedNumber(std::uint64_t v) : v_(v) {}
  Result<void> deserialize_any(Visitor& v) override { return v.visit_u64(v_); }
  Result<void> deserialize_option(Visitor& v) override { return v.visit_some(*this); }
  Result<void> deserialize_enum(std::string_view, std::span<const std::string_view>,
                                Visitor& v) override {
    return fail(v.invalid_type(Unexpected::unsigned_int(v_)));
  }

 private:
  std::uint64_t v_;
};

class UnitVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "unit"; }
  Result<void> visit_unit() override { return {}; }
};

// ---------------------------------------------------------------- values

class ValueDeserializer final : public Deserializer {
 public:
  // The document's root value.
  explicit ValueDeserializer(Reader& r) : r_(r), root_(true) {}
  // A value inside an array or object.
  ValueDeserializer(Reader& r, od::value v) : r_(r), v_(v), root_(false) {}

  Result<void> deserialize_any(Visitor& v) override;
  Result<void> deserialize_option(Visitor& v) override;
  Result<void> deserialize_bytes(Visitor& v) override;
  Result<void> deserialize_enum(std::string_view name, std::span<const std::string_view> variants,
                                Visitor& v) override;

 private:
  // The value's text up to the next structural character (trailing whitespace included).
  Result<std::string_view> token() {
    if (used_) return fail(already_read());
    if (!root_) return v_.raw_json_token();
    auto t = r_.doc().raw_json_token();
    if (t.error()) return fail(r_.syntax(t.error()));
    return t.value_unsafe();
  }
  // Marks the value as consumed; a value is read once.
  Result<void> take(bool container, std::string_view token) {
    if (used_) return fail(already_read());
    used_ = true;
    if (root_) {
      if (container) {
        r_.root_container();
      } else {
        r_.root_scalar(token.data() + token.size());
      }
    }
    return {};
  }

  Result<std::string_view> read_string(std::string_view token) {
    VANDO_TRY(take(false, token));
    std::string_view s;
    simdjson::error_code e = root_ ? r_.doc().get_string().get(s) : v_.get_string().get(s);
    if (e) return fail(r_.syntax(e));
    return s;
  }
  Result<bool> read_bool(std::string_view token) {
    VANDO_TRY(take(false, token));
    std::string_view t = trim_right(token);
    if (t == "true") return true;
    if (t == "false") return false;
    return fail(r_.syntax(simdjson::T_ATOM_ERROR));
  }
  Result<void> read_null(std::string_view token) {
    VANDO_TRY(take(false, token));
    if (trim_right(token) != "null") return fail(r_.syntax(simdjson::N_ATOM_ERROR));
    return {};
  }
  Result<Number> read_number(std::string_view token) {
    VANDO_TRY(take(false, token));
    Number n;
    switch (parse_number(trim_right(token), n)) {
      case NumberStatus::Ok:
        return n;
      case NumberStatus::Invalid:
        return fail(r_.syntax(simdjson::NUMBER_ERROR));
      case NumberStatus::OutOfRange:
        return fail(r_.at(Category::Syntax, "number out of range", token.data()));
    }
    return n;
  }
  // Opens the array or object at `token`, refusing one level too many.
  Result<void> enter(std::string_view token) {
    if (r_.depth() >= kJsonMaxDepth) {
      return fail(r_.at(Category::Syntax, "recursion limit exceeded", token.data()));
    }
    return take(true, token);
  }
  Result<od::array> read_array(std::string_view token) {
    VANDO_TRY(enter(token));
    od::array a;
    simdjson::error_code e = root_ ? r_.doc().get_array().get(a) : v_.get_array().get(a);
    if (e) return fail(r_.syntax(e));
    return a;
  }
  Result<od::object> read_object(std::string_view token) {
    VANDO_TRY(enter(token));
    od::object o;
    simdjson::error_code e = root_ ? r_.doc().get_object().get(o) : v_.get_object().get(o);
    if (e) return fail(r_.syntax(e));
    return o;
  }

  Result<void> visit_array(std::string_view token, Visitor& v);
  Result<void> visit_object(std::string_view token, Visitor& v);
  Result<void> read_byte_array(std::string_view token, Visitor& v);
  Result<void> enum_from_object(std::string_view token, Visitor& v);

  Reader& r_;
  od::value v_;
  bool root_;
  bool used_ = false;
};

// The elements of an array. For the byte-array fallback it first replays the elements that
// were already read as numbers, then continues over the rest of the array.
class ArrayAccess final : public serde::SeqAccess {
 public:
  // `start` is the array's opening bracket.
  ArrayAccess(Reader& r, const char* start, od::array_iterator it, od::array_iterator end)
      : r_(r), start_(start), it_(it), end_(end) {}

  // Replay `numbers`, then (when `held` is given) the unread element the iterator is at;
  // otherwise the iterator is at an element already consumed and moves on first.
  void replay(std::vector<std::uint64_t> numbers, std::optional<od::value> held) {
    replay_ = std::move(numbers);
    held_ = held;
    started_ = !held.has_value();
  }

  Result<bool> next_element(Seed seed) override {
    if (replayed_ < replay_.size()) {
      ReplayedNumber d(replay_[replayed_++]);
      VANDO_TRY(seed(d));
      return true;
    }
    std::optional<od::value> v = VANDO_TRY(step());
    if (!v) return false;
    ValueDeserializer d(r_, *v);
    VANDO_TRY(seed(d));
    return true;
  }

  // After the visitor: every element must have been taken.
  Result<void> finish() {
    if (done_) return {};
    std::optional<od::value> v;
    if (replayed_ < replay_.size()) {
      // The replayed elements' places are not kept: name the first live element's, or the
      // array's own.
      v = held_;
      if (!v) return fail(r_.at(Category::Data, "trailing elements in array", start_));
    } else {
      v = VANDO_TRY(step());
      if (!v) return {};
    }
    return fail(r_.at(Category::Data, "trailing elements in array", v->raw_json_token().data()));
  }

 private:
  // The next live element, or nothing at the end of the array.
  Result<std::optional<od::value>> step() {
    if (done_) return std::optional<od::value>();
    if (held_) {
      od::value v = *held_;
      held_.reset();
      started_ = true;
      return std::optional<od::value>(v);
    }
    if (started_) ++it_;
    started_ = true;
    if (!(it_ != end_)) {
      done_ = true;
      return std::optional<od::value>();
    }
    auto element = *it_;
    if (element.error()) return fail(r_.syntax(element.error()));
    return std::optional<od::value>(element.value_unsafe());
  }

  Reader& r_;
  const char* start_;
  od::array_iterator it_;
  od::array_iterator end_;
  bool started_ = false;
  bool done_ = false;
  std::vector<std::uint64_t> replay_;
  std::size_t replayed_ = 0;
  std::optional<od::value> held_;
};

// The members of an object.
class ObjectAccess final : public serde::MapAccess {
 public:
  ObjectAccess(Reader& r, od::object_iterator it, od::object_iterator end)
      : r_(r), it_(it), end_(end) {}

  Result<bool> next_key(Seed seed) override {
    VANDO_TRY(skip_pending());
    if (done_) return false;
    if (started_) ++it_;
    started_ = true;
    if (!(it_ != end_)) {
      done_ = true;
      return false;
    }
    auto member = *it_;
    if (member.error()) return fail(r_.syntax(member.error()));
    od::field f = std::move(member).value_unsafe();
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return fail(r_.syntax(e));
    pending_ = f.value();
    KeyDeserializer d(key);
    VANDO_TRY(seed(d));
    return true;
  }

  Result<void> next_value(Seed seed) override {
    if (!pending_) {
      return fail(JsonError::plain(Category::Data, "object value requested before its key"));
    }
    ValueDeserializer d(r_, *pending_);
    pending_.reset();
    return seed(d);
  }

  // After the visitor: every member must have been taken.
  Result<void> finish() {
    VANDO_TRY(skip_pending());
    if (done_) return {};
    if (started_) ++it_;
    started_ = true;
    if (!(it_ != end_)) {
      done_ = true;
      return {};
    }
    auto member = *it_;
    if (member.error()) return fail(r_.syntax(member.error()));
    od::field f = std::move(member).value_unsafe();
    return fail(r_.at(Category::Data, "trailing members in object", f.key().raw() - 1));
  }

 private:
  // A key whose value the visitor did not ask for: read the value through, checking it.
  Result<void> skip_pending() {
    if (!pending_) return {};
    ValueDeserializer d(r_, *pending_);
    pending_.reset();
    return serde::skip_item(d);
  }

  Reader& r_;
  od::object_iterator it_;
  od::object_iterator end_;
  bool started_ = false;
  bool done_ = false;
  std::optional<od::value> pending_;
};

// A variant given as an object with one member: name -> content.
class ObjectVariantAccess final : public serde::EnumAccess, public serde::VariantAccess {
 public:
  ObjectVariantAccess(Reader& r, std::string_view name, od::value content)
      : r_(r), name_(name), content_(content) {}

  Result<serde::VariantAccess*> variant(Seed seed) override {
    KeyDeserializer d(name_);
    VANDO_TRY(seed(d));
    return static_cast<serde::VariantAccess*>(this);
  }
  Result<void> unit_variant() override {
    VANDO_TRY(claim());
    ValueDeserializer d(r_, content_);
    UnitVisitor unit;
    return d.deserialize_unit(unit);
  }
  Result<void> newtype_variant(Seed seed) override {
    VANDO_TRY(claim());
    ValueDeserializer d(r_, content_);
    return seed(d);
  }
  Result<void> tuple_variant(std::size_t length, Visitor& v) override {
    VANDO_TRY(claim());
    ValueDeserializer d(r_, content_);
    return d.deserialize_tuple(length, v);
  }
  Result<void> struct_variant(std::span<const std::string_view> fields, Visitor& v) override {
    VANDO_TRY(claim());
    ValueDeserializer d(r_, content_);
    return d.deserialize_struct("", fields, v);
  }

 private:
  Result<void> claim() {
    if (claimed_) return fail(already_read());
    claimed_ = true;
    return {};
  }

  Reader& r_;
  std::string_view name_;
  od::value content_;
  bool claimed_ = false;
};

Result<void> ValueDeserializer::deserialize_any(Visitor& v) {
  std::string_view t = VANDO_TRY(token());
  switch (t.empty() ? '\0' : t[0]) {
    case '{':
      return visit_object(t, v);
    case '[':
      return visit_array(t, v);
    case '"': {
      std::string_view s = VANDO_TRY(read_string(t));
      return v.visit_str(s);
    }
    case 't':
    case 'f': {
      bool b = VANDO_TRY(read_bool(t));
      return v.visit_bool(b);
    }
    case 'n':
      VANDO_TRY(read_null(t));
      return v.visit_unit();
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n = VANDO_TRY(read_number(t));
      return visit_number(n, v);
    }
    default:
      VANDO_TRY(take(false, t));
      return fail(r_.syntax(simdjson::TAPE_ERROR));
  }
}

Result<void> ValueDeserializer::deserialize_option(Visitor& v) {
  std::string_view t = VANDO_TRY(token());
  if (!t.empty() && t[0] == 'n') {
    VANDO_TRY(read_null(t));
    return v.visit_none();
  }
  return v.visit_some(*this);
}

Result<void> ValueDeserializer::deserialize_bytes(Visitor& v) {
  std::string_view t = VANDO_TRY(token());
  if (!t.empty() && t[0] == '"') {
    std::string_view s = VANDO_TRY(read_string(t));
    return v.visit_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  if (!t.empty() && t[0] == '[') return read_byte_array(t, v);
  return deserialize_any(v);
}

Result<void> ValueDeserializer::deserialize_enum(std::string_view,
                                                 std::span<const std::string_view>, Visitor& v) {
  std::string_view t = VANDO_TRY(token());
  switch (t.empty() ? '\0' : t[0]) {
    case '"': {
      std::string_view s = VANDO_TRY(read_string(t));
      serde::UnitVariantAccess<KeyDeserializer> access(s);
      return v.visit_enum(access);
    }
    case '{':
      return enum_from_object(t, v);
    case '[':
      return fail(v.invalid_type(Unexpected::seq()));
    case 't':
    case 'f': {
      bool b = VANDO_TRY(read_bool(t));
      return fail(v.invalid_type(Unexpected::boolean(b)));
    }
    case 'n':
      VANDO_TRY(read_null(t));
      return fail(v.invalid_type(Unexpected::unit()));
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n = VANDO_TRY(read_number(t));
      return fail(v.invalid_type(describe_number(n)));
    }
    default:
      VANDO_TRY(take(false, t));
      return fail(r_.syntax(simdjson::TAPE_ERROR));
  }
}

Result<void> ValueDeserializer::enum_from_object(std::string_view t, Visitor& v) {
  std::size_t members = 0;
  simdjson::error_code e =
      root_ ? r_.doc().count_fields().get(members) : v_.count_fields().get(members);
  if (e) return fail(r_.syntax(e));
  if (members != 1) return fail(v.invalid_type(Unexpected::map()));
  od::object o = VANDO_TRY(read_object(t));
  DepthGuard guard(r_);
  od::object_iterator it = o.begin().value_unsafe();
  od::object_iterator end = o.end().value_unsafe();
  auto member = *it;
  if (member.error()) return fail(r_.syntax(member.error()));
  od::field f = std::move(member).value_unsafe();
  std::string_view name;
  if (auto ke = f.unescaped_key().get(name)) return fail(r_.syntax(ke));
  ObjectVariantAccess access(r_, name, f.value());
  VANDO_TRY(v.visit_enum(access));
  ++it;
  if (it != end) {
    auto extra = *it;
    if (extra.error()) return fail(r_.syntax(extra.error()));
    od::field g = std::move(extra).value_unsafe();
    return fail(r_.at(Category::Data, "trailing members in object", g.key().raw() - 1));
  }
  return {};
}

Result<void> ValueDeserializer::visit_array(std::string_view t, Visitor& v) {
  od::array a = VANDO_TRY(read_array(t));
  DepthGuard guard(r_);
  ArrayAccess access(r_, t.data(), a.begin().value_unsafe(), a.end().value_unsafe());
  VANDO_TRY(v.visit_seq(access));
  return access.finish();
}

Result<void> ValueDeserializer::visit_object(std::string_view t, Visitor& v) {
  od::object o = VANDO_TRY(read_object(t));
  DepthGuard guard(r_);
  ObjectAccess access(r_, o.begin().value_unsafe(), o.end().value_unsafe());
  VANDO_TRY(v.visit_map(access));
  return access.finish();
}

// Bytes from an array of integers 0-255, gathered in one pass and given to the visitor in one
// call. At the first element that is anything else the array is handed to the visitor as a
// sequence instead, starting over with the elements already read.
Result<void> ValueDeserializer::read_byte_array(std::string_view t, Visitor& v) {
  od::array a = VANDO_TRY(read_array(t));
  DepthGuard guard(r_);
  const std::span<std::uint8_t> room = r_.byte_room();
  std::uint8_t* out = room.data();
  std::uint8_t* const limit = room.data() + room.size();
  od::array_iterator it = a.begin().value_unsafe();
  od::array_iterator end = a.end().value_unsafe();
  for (; it != end; ++it) {
    auto element = *it;
    if (element.error()) return fail(r_.syntax(element.error()));
    od::value e = element.value_unsafe();
    std::uint64_t x = 0;
    const bool number = e.get_uint64().get(x) == simdjson::SUCCESS;
    if (number && x <= 255 && out != limit) {
      *out++ = static_cast<std::uint8_t>(x);
      continue;
    }
    // Fallback: a number that was read (too large) is replayed after the bytes; any other
    // element is still unread and the sequence continues with it.
    std::vector<std::uint64_t> numbers(room.data(), out);
    std::optional<od::value> held;
    if (number) {
      numbers.push_back(x);
    } else {
      held = e;
    }
    ArrayAccess access(r_, t.data(), it, end);
    access.replay(std::move(numbers), held);
    VANDO_TRY(v.visit_seq(access));
    return access.finish();
  }
  return v.visit_bytes({room.data(), out});
}

}  // namespace

Result<void> with_json_deserializer(std::span<const std::uint8_t> json,
                                    serde::FunctionRef<Result<void>(serde::Deserializer&)> action) {
  SlotLease lease;
  Slot& slot = *lease;
  const std::size_t n = json.size();
  char* padded = slot.reserve(n + simdjson::SIMDJSON_PADDING);
  if (n != 0) std::memcpy(padded, json.data(), n);
  std::memset(padded + n, 0, simdjson::SIMDJSON_PADDING);
  const std::string_view text(padded, n);

  auto doc = slot.parser.iterate(padded, n, slot.capacity);
  if (doc.error()) {
    if (std::optional<SyntaxProblem> p = first_syntax_problem(text)) {
      return fail(error_at(text, p->category, p->message, p->offset));
    }
    return fail(error_at(text, Category::Syntax, error_words(doc.error()), n));
  }
  Reader reader(text, std::move(doc).value_unsafe(), slot);
  ValueDeserializer root(reader);
  VANDO_TRY(action(root));
  return reader.finish();
}

}  // namespace vando::format
