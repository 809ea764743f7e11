/*
 * Checks a BSON document in one forward pass and returns the number of its top-level entries, or
 * the first fault with its place. Walk keeps a fixed stack of open documents, each with its end
 * and the position of its next element, and works on the innermost one until its final zero byte
 * is reached. The helpers check one piece each against a limit and return the offset after it or
 * its length, so a later read may rely on the bounds proved by an earlier one. Their order
 * therefore matters: room is checked before a length is read, and the length before the bytes it
 * covers.
 */
#include "vando/format/bson_validation.h"

#include <bson.h>
#include <fmt/format.h>

#include <array>

#include "vando/serde/impls.h"

namespace vando::format {

namespace {

template <class T = void>
using Checked = Result<T, BsonError>;

// Builds the little-endian number byte by byte, so neither the alignment of `p` nor the host's
// byte order matters. The bytes are widened to unsigned before shifting, because a shift into the
// sign bit of an int is to be avoided. 0C 00 00 00 gives 12, and four FF bytes give -1. The caller
// must have made sure of four readable bytes.
std::int32_t read_i32(const std::uint8_t* p) {
  const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16 |
                          static_cast<std::uint32_t>(p[3]) << 24;
  return static_cast<std::int32_t>(u);
}

std::string_view type_word(std::uint8_t type) {
  return bson_type_name(static_cast<BsonType>(type));
}

// Positions are offsets from the start of the input. A region [v, limit) is what a value may
// occupy: inside a document, `limit` is the offset of the document's final zero byte.
class Walk {
 public:
  explicit Walk(std::span<const std::uint8_t> b) : b_(b) {}

  // Checks the input; returns the number of top-level entries.
  Checked<std::size_t> run() {
    const std::size_t n = b_.size();
    if (n < 5) return std::unexpected(BsonError::too_short(n));
    const std::int32_t declared = read_i32(b_.data());
    // The sign is tested first; converted to std::size_t, a negative length would turn into a huge
    // number.
    if (declared < 0 || static_cast<std::size_t>(declared) != n) {
      return std::unexpected(BsonError::length_mismatch(declared, n));
    }
    if (b_[n - 1] != 0) {
      return std::unexpected(BsonError::malformed("document does not end with a zero byte", n - 1));
    }
    // The first element comes after the four length bytes. For the empty document of 5 bytes,
    // `pos` is 4 and so is the limit, so the loop ends at once with 0 entries.
    stack_[0] = Frame{n, 4};
    depth_ = 1;
    std::size_t entries = 0;
    while (depth_ > 0) {
      // Stays valid across push(), which writes the next slot of a fixed array and moves nothing.
      Frame& f = stack_[depth_ - 1];
      const std::size_t p = f.pos;
      const std::uint8_t type = b_[p];
      const std::size_t limit = f.end - 1;  // the document's final zero byte
      if (type == 0) {
        // A zero where a type byte belongs ends the elements. It must be the very byte that the
        // document's length points to; otherwise bytes would be left over that no element accounts
        // for.
        if (p != limit) {
          return std::unexpected(BsonError::malformed(
              fmt::format("the elements end {} {} before the end of their document", limit - p,
                          limit - p == 1 ? "byte" : "bytes"),
              p));
        }
        // The parent's `pos` was moved past this document before it was entered, so the parent
        // simply resumes.
        --depth_;
        continue;
      }
      // Nested elements are checked but not counted.
      if (depth_ == 1) ++entries;

      // The key. p < limit here, and b_[limit] is zero, so the search stops at the latest there;
      // a key that reaches the final zero byte leaves no room for its value or the terminator.
      const std::uint8_t* key = b_.data() + p + 1;
      // The search covers the bytes from p + 1 up to and including `limit`.
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(key, 0, limit - p));
      const std::size_t key_length = static_cast<std::size_t>(nul - key);
      if (p + 1 + key_length == limit) {
        return std::unexpected(
            BsonError::malformed("key runs past the end of its document", p + 1));
      }
      if (!serde::is_utf8({key, key_length})) {
        return std::unexpected(BsonError::invalid_utf8(true, p + 1));
      }
      // Skips the type byte, the key and its zero byte. In a 12-byte document holding the key "a"
      // and an Int32, p is 4, v is 7 and the limit is 11, which leaves a room of exactly 4.
      const std::size_t v = p + 2 + key_length;  // <= limit
      const std::size_t room = limit - v;
      // For values whose size follows from the type. `room` may be 0, so even a one-byte value has
      // to pass this before it is read.
      auto fixed = [&](std::size_t size) -> Checked<std::size_t> {
        if (room < size) return std::unexpected(runs_past(type_word(type), v));
        return v + size;
      };

      std::size_t next = v;
      switch (static_cast<BsonType>(type)) {
        // These types have no value bytes: the next element starts right after the key.
        case BsonType::Undefined:
        case BsonType::Null:
        case BsonType::MaxKey:
        case BsonType::MinKey:
          break;
        case BsonType::Int32:
          next = VANDO_TRY(fixed(4));
          break;
        case BsonType::Double:
        case BsonType::DateTime:
        case BsonType::Timestamp:
        case BsonType::Int64:
          next = VANDO_TRY(fixed(8));
          break;
        case BsonType::ObjectId:
          next = VANDO_TRY(fixed(12));
          break;
        case BsonType::Decimal128:
          next = VANDO_TRY(fixed(16));
          break;
        case BsonType::Boolean:
          next = VANDO_TRY(fixed(1));
          if (b_[v] > 1) {
            return std::unexpected(
                BsonError::malformed(fmt::format("Boolean value {} is neither 0 nor 1", b_[v]), v));
          }
          break;
        case BsonType::String:
        case BsonType::JavaScriptCode:
        case BsonType::Symbol:
          next = VANDO_TRY(string_at(type_word(type), v, limit));
          break;
        case BsonType::EmbeddedDocument:
        case BsonType::Array: {
          const std::size_t length = VANDO_TRY(document_at(type_word(type), v, limit));
          // The parent's position is set before push() makes the nested document the current one.
          // `continue` then skips the common update at the end of the loop, which would put the
          // parent back at the start of the value.
          f.pos = v + length;
          VANDO_TRY(push(v, length));
          continue;
        }
        case BsonType::Binary: {
          // Four length bytes and the subtype byte. This also keeps `room - 5` below from wrapping
          // around.
          if (room < 5) return std::unexpected(runs_past("Binary", v));
          const std::int32_t length = read_i32(b_.data() + v);
          if (length < 0) {
            return std::unexpected(
                BsonError::malformed(fmt::format("Binary length {} is negative", length), v));
          }
          if (static_cast<std::size_t>(length) > room - 5) {
            return std::unexpected(length_runs_past("Binary", length, v));
          }
          // The old binary subtype repeats the payload's length inside it.
          if (b_[v + 4] == BSON_SUBTYPE_BINARY_DEPRECATED) {
            // Makes sure that the four bytes of the inner length belong to the payload. With an
            // outer length of 10 the inner one must be 6.
            if (length < 4) {
              return std::unexpected(BsonError::malformed(
                  fmt::format("Binary of subtype 2 with length {} has no room for its inner length",
                              length),
                  v));
            }
            const std::int32_t inner = read_i32(b_.data() + v + 5);
            if (inner != length - 4) {
              return std::unexpected(BsonError::malformed(
                  fmt::format("Binary of subtype 2 has inner length {} where {} was expected",
                              inner, length - 4),
                  v + 5));
            }
          }
          next = v + 5 + static_cast<std::size_t>(length);
          break;
        }
        case BsonType::RegularExpression: {
          // Two zero-terminated strings in a row; the second starts where the first one ends.
          const std::size_t options = VANDO_TRY(cstring_at("RegularExpression pattern", v, limit));
          next = VANDO_TRY(cstring_at("RegularExpression options", options, limit));
          break;
        }
        case BsonType::DbPointer: {
          const std::size_t id = VANDO_TRY(string_at("DbPointer", v, limit));
          // The string's end is at most `limit`, so the subtraction cannot wrap. The error points
          // at the start of the whole value, not at the 12 bytes that are cut short.
          if (limit - id < 12) return std::unexpected(runs_past("DbPointer", v));
          next = id + 12;
          break;
        }
        case BsonType::JavaScriptCodeWithScope: {
          // Its length, the code as a string, then the scope document, exactly.
          constexpr std::int32_t kSmallest = 4 + 5 + 5;
          if (room < 4) return std::unexpected(runs_past("JavaScriptCodeWithScope", v));
          const std::int32_t total = read_i32(b_.data() + v);
          if (total < kSmallest) {
            return std::unexpected(BsonError::malformed(
                fmt::format("JavaScriptCodeWithScope length {} is shorter than its smallest "
                            "form of {} bytes",
                            total, kSmallest),
                v));
          }
          if (static_cast<std::size_t>(total) > room) {
            return std::unexpected(length_runs_past("JavaScriptCodeWithScope", total, v));
          }
          const std::size_t end = v + static_cast<std::size_t>(total);
          // The code and the scope are checked against the end that the total declares, not
          // against the enclosing document, so neither can reach into the elements that follow.
          const std::size_t scope =
              VANDO_TRY(string_at("JavaScriptCodeWithScope code", v + 4, end));
          const std::size_t length =
              VANDO_TRY(document_at("JavaScriptCodeWithScope scope", scope, end));
          if (scope + length != end) {
            return std::unexpected(BsonError::malformed(
                fmt::format("JavaScriptCodeWithScope length {} does not match its code and "
                            "scope of {} bytes",
                            total, scope + length - v),
                v));
          }
          // As for a nested document, the parent is moved on first; the scope is then walked as a
          // level of its own and counts towards the depth.
          f.pos = end;
          VANDO_TRY(push(scope, length));
          continue;
        }
        default:
          return std::unexpected(BsonError::unknown_type(type, p));
      }
      f.pos = next;
    }
    return entries;
  }

 private:
  struct Frame {
    std::size_t end;  // one past the document's final zero byte
    std::size_t pos;  // the next element's type byte
  };

  static BsonError runs_past(std::string_view what, std::size_t v) {
    return BsonError::malformed(fmt::format("{} value runs past the end of its document", what), v);
  }
  static BsonError length_runs_past(std::string_view what, std::int32_t length, std::size_t v) {
    return BsonError::malformed(
        fmt::format("{} length {} runs past the end of its document", what, length), v);
  }

  // A length-prefixed, zero-terminated UTF-8 string in [v, limit); returns the offset after it.
  Checked<std::size_t> string_at(std::string_view what, std::size_t v, std::size_t limit) {
    if (limit - v < 4) return std::unexpected(runs_past(what, v));
    const std::int32_t length = read_i32(b_.data() + v);
    if (length < 1) {
      return std::unexpected(BsonError::malformed(
          fmt::format("{} length {} leaves no room for its zero byte", what, length), v));
    }
    // Written as a subtraction on the side already known to be at least 4, so nothing can wrap.
    if (static_cast<std::size_t>(length) > limit - v - 4) {
      return std::unexpected(length_runs_past(what, length, v));
    }
    const std::size_t last = v + 4 + static_cast<std::size_t>(length) - 1;
    if (b_[last] != 0) {
      return std::unexpected(
          BsonError::malformed(fmt::format("{} does not end with a zero byte", what), last));
    }
    if (!serde::is_utf8(b_.subspan(v + 4, static_cast<std::size_t>(length) - 1))) {
      return std::unexpected(BsonError::invalid_utf8(false, v + 4));
    }
    return last + 1;
  }

  // A zero-terminated UTF-8 string in [v, limit); returns the offset after it.
  Checked<std::size_t> cstring_at(std::string_view what, std::size_t v, std::size_t limit) {
    // The search stops before `limit`, so the document's own final zero byte cannot pass for the
    // string's terminator. With no bytes left, nothing is found and the string is refused.
    const void* nul = std::memchr(b_.data() + v, 0, limit - v);
    if (nul == nullptr) {
      return std::unexpected(
          BsonError::malformed(fmt::format("{} runs past the end of its document", what), v));
    }
    const std::size_t length =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (b_.data() + v));
    if (!serde::is_utf8(b_.subspan(v, length))) {
      return std::unexpected(BsonError::invalid_utf8(false, v));
    }
    return v + length + 1;
  }

  // The header and final zero byte of a nested document in [v, limit); returns its length.
  Checked<std::size_t> document_at(std::string_view what, std::size_t v, std::size_t limit) {
    if (limit - v < 4) return std::unexpected(runs_past(what, v));
    const std::int32_t length = read_i32(b_.data() + v);
    if (length < 5) {
      return std::unexpected(BsonError::malformed(
          fmt::format("{} length {} is shorter than an empty document", what, length), v));
    }
    if (static_cast<std::size_t>(length) > limit - v) {
      return std::unexpected(length_runs_past(what, length, v));
    }
    const std::size_t last = v + static_cast<std::size_t>(length) - 1;
    if (b_[last] != 0) {
      return std::unexpected(
          BsonError::malformed(fmt::format("{} does not end with a zero byte", what), last));
    }
    return static_cast<std::size_t>(length);
  }

  // Enters the nested document at v, one level deeper.
  Checked<> push(std::size_t v, std::size_t length) {
    // The top-level document is level 1, so 100 levels fit and the next one is refused, before a
    // slot past the array would be written.
    if (depth_ == kBsonMaxDepth) return std::unexpected(BsonError::too_deep(v));
    stack_[depth_++] = Frame{v + length, v + 4};
    return {};
  }

  std::span<const std::uint8_t> b_;
  // Not initialised as a whole: the slots below `depth_` are the ones in use, and each is filled
  // before `depth_` comes to include it.
  std::array<Frame, kBsonMaxDepth> stack_;
  int depth_ = 0;
};

}  // namespace

// The walk holds a view of `body` and its own stack, so nothing outlives the call but the count or
// the error.
Result<std::size_t, BsonError> validate_bson(std::span<const std::uint8_t> body) {
  return Walk(body).run();
}

}  // namespace vando::format
