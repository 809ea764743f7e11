/*
 * Compresses and decompresses blocks of bytes with raw deflate or, for the Null codec, passes them
 * through unchanged. The public functions choose by codec; deflate work goes to two zlib loops
 * that feed input in bounded pieces and collect output through a fixed buffer. Decompression takes
 * a size limit, which is enforced for both codecs, and failures come back as codec errors. Each
 * zlib loop ends its stream on every path out once initialisation has succeeded.
 */
#include "vando/avro/codec.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <utility>

#include "vando/avro/value_error.h"

namespace vando::avro {

namespace {

std::unexpected<VANDOError> codec_error(std::string message) {
  return fail(ValueError(ValueError::Kind::Codec, std::move(message)));
}

// zlib counts in uInt; larger spans are fed in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

Result<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> data) {
  z_stream z{};
  // Negative window bits ask zlib for a raw stream, without header or checksum; inflate_raw must
  // use the same convention to read it.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return codec_error("deflate failed: cannot initialise the compressor");
  }
  std::vector<std::uint8_t> out;
  std::size_t in_pos = 0;
  int rc = Z_OK;
  std::array<std::uint8_t, 16384> buf;
  do {
    const std::size_t in_len = std::min(data.size() - in_pos, kChunk);
    z.next_in = const_cast<Bytef*>(data.data() + in_pos);
    z.avail_in = static_cast<uInt>(in_len);
    // Z_FINISH goes with the last piece. Empty data counts as the last piece at once (0 + 0 == 0),
    // so it still yields a complete, non-empty stream.
    const int flush = in_pos + in_len == data.size() ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean that zlib holds more, so it is called again until it leaves
    // room.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&z);
        return codec_error("deflate failed: stream error");
      }
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (z.avail_out == 0);
    in_pos += in_len - z.avail_in;
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

Result<std::vector<std::uint8_t>> inflate_raw(std::span<const std::uint8_t> data,
                                              std::size_t max_size) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) {
    return codec_error("corrupt deflate data: cannot initialise the decompressor");
  }
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16384> buf;
  std::size_t in_pos = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      const std::size_t in_len = std::min(data.size() - in_pos, kChunk);
      // Reached when all input has been handed over and the stream has not ended; without this
      // check the loop would go on with nothing to feed.
      if (in_len == 0) {
        inflateEnd(&z);
        return codec_error("corrupt deflate data: truncated stream");
      }
      z.next_in = const_cast<Bytef*>(data.data() + in_pos);
      z.avail_in = static_cast<uInt>(in_len);
      // Counts bytes handed to zlib, not bytes consumed; what is left unread stays in avail_in,
      // which the check for trailing bytes relies on.
      in_pos += in_len;
    }
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) continue;  // needs more input
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "truncated stream" : "invalid data");
      if (rc == Z_MEM_ERROR) why = "out of memory";
      inflateEnd(&z);
      return codec_error("corrupt deflate data: " + why);
    }
    const std::size_t produced = buf.size() - z.avail_out;
    // Checked before appending, so out never exceeds max_size and the subtraction cannot wrap.
    // With a limit of 20000, a first full buffer of 16384 passes and the next may bring at most
    // 3616.
    if (produced > max_size - out.size()) {
      inflateEnd(&z);
      return codec_error(
          fmt::format("deflate data expands beyond the limit of {} bytes", max_size));
    }
    out.insert(out.end(), buf.data(), buf.data() + produced);
  }
  // Bytes may remain in the current piece (avail_in) or in pieces never fed (in_pos), so both are
  // tested.
  const bool trailing = z.avail_in != 0 || in_pos != data.size();
  inflateEnd(&z);
  if (trailing) return codec_error("corrupt deflate data: trailing bytes after the stream");
  return out;
}

}  // namespace

std::string_view codec_name(Codec codec) noexcept {
  return codec == Codec::Deflate ? "deflate" : "null";
}

std::string_view codec_debug_name(Codec codec) noexcept {
  return codec == Codec::Deflate ? "Deflate" : "Null";
}

// Accepts exactly the spellings codec_name gives, case included: "Deflate", the debug name, yields
// nullopt.
std::optional<Codec> codec_from_name(std::string_view name) noexcept {
  if (name == "null") return Codec::Null;
  if (name == "deflate") return Codec::Deflate;
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> compress(Codec codec, std::span<const std::uint8_t> data) {
  if (codec == Codec::Null) return std::vector<std::uint8_t>(data.begin(), data.end());
  return deflate_raw(data);
}

Result<std::vector<std::uint8_t>> decompress(Codec codec, std::span<const std::uint8_t> data,
                                             std::size_t max_size) {
  if (codec == Codec::Null) {
    // The copy is an rvalue, so this picks the overload below, which applies the size limit.
    return decompress(codec, std::vector<std::uint8_t>(data.begin(), data.end()), max_size);
  }
  return inflate_raw(data, max_size);
}

Result<std::vector<std::uint8_t>> decompress(Codec codec, std::vector<std::uint8_t>&& data,
                                             std::size_t max_size) {
  if (codec == Codec::Deflate) return inflate_raw(data, max_size);
  if (data.size() > max_size) {
    return codec_error(
        fmt::format("data of {} bytes exceeds the limit of {} bytes", data.size(), max_size));
  }
  // The Null codec hands the caller's buffer on, so a block within the limit is not copied.
  return std::move(data);
}

}  // namespace vando::avro
