// vando-avro: a command-line tool over the Avro engine.
//
//   vando-avro canonical SCHEMA_FILE           the Parsing Canonical Form of the schema
//   vando-avro fingerprint SCHEMA_FILE         its CRC-64-AVRO fingerprint, as a signed decimal
//   vando-avro encode SCHEMA_FILE              JSON-encoded datum on stdin -> binary on stdout
//   vando-avro decode WRITER_SCHEMA [READER]   binary datum on stdin -> JSON (one line) on stdout,
//                                              resolved against READER (default: the writer's)
//
// Every failure is one line "vando-avro: ..." on standard error and exit status 1.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vando/avro/canonical.h"
#include "vando/avro/decode.h"
#include "vando/avro/encode.h"
#include "vando/avro/fingerprint.h"
#include "vando/avro/json_encoding.h"
#include "vando/avro/parser.h"
#include "vando/avro/resolution.h"
#include "vando/avro/schema.h"
#include "vando/avro/value.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vando-avro canonical SCHEMA | fingerprint SCHEMA | encode SCHEMA | "
    "decode WRITER_SCHEMA [READER_SCHEMA]";

// A value, or the one-line text of why there is none.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  // Success is judged by the value alone, so an empty file counts as read: it gives an empty
  // string, which is still a value.
  explicit operator bool() const { return value.has_value(); }
};

// Line breaks in the text become spaces, one for one, so that "a\r\nb" prints as "a  b" and a
// message from a parser cannot spread over several lines. The result is always 1, which lets
// callers write "return fail_with(...)" and have it become the exit status.
int fail_with(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "vando-avro: %s\n", line.c_str());
  return 1;
}

// Everything `f` holds from its current position, or an error text naming `what`.
Outcome<std::string> read_all(std::FILE* f, std::string_view what) {
  std::string data;
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short count means end of file or an error, and ferror below tells them apart. Input of
    // exactly 65536 bytes takes a second read, which returns 0 and ends the loop.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f)) return {std::nullopt, fmt::format("cannot read {}", what)};
  return {std::move(data), {}};
}

Outcome<std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {std::nullopt, fmt::format("cannot open '{}'", path)};
  Outcome<std::string> text = read_all(f, fmt::format("'{}'", path));
  std::fclose(f);
  return text;
}

Outcome<std::string> read_stdin() { return read_all(stdin, "standard input"); }

Outcome<vando::avro::Schema> load_schema(const std::string& path) {
  Outcome<std::string> text = read_file(path);
  if (!text) return {std::nullopt, text.error};
  vando::Result<vando::avro::Schema> schema = vando::avro::parse_schema_json(*text.value);
  // The path goes in front because decode may load two schemas, and the parser is given only the
  // text.
  if (!schema) return {std::nullopt, fmt::format("{}: {}", path, schema.error().to_string())};
  return {std::move(*schema), {}};
}

// The flush is part of the test: stdout is buffered, so a full disk or closed pipe may show only
// when the buffer is written out.
bool write_stdout(std::string_view data) {
  return std::fwrite(data.data(), 1, data.size(), stdout) == data.size() &&
         std::fflush(stdout) == 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return fail_with(kUsage);
  const std::string& command = args[0];
  const bool one_schema = command == "canonical" || command == "fingerprint" || command == "encode";
  // Commands with one schema need exactly two arguments; anything else must be decode with two or
  // three. Past this check args[1] exists, and a command that is none of the first three is
  // decode, which is why the last part of the function does not test for it.
  if (one_schema ? args.size() != 2 : command != "decode" || args.size() < 2 || args.size() > 3) {
    return fail_with(kUsage);
  }

  // The schema is loaded before standard input is touched, so a bad schema fails at once instead
  // of waiting for data.
  Outcome<vando::avro::Schema> writer = load_schema(args[1]);
  if (!writer) return fail_with(writer.error);
  const vando::avro::Schema& schema = *writer.value;

  if (command == "canonical") {
    return write_stdout(vando::avro::canonical_form(schema) + "\n") ? 0 : fail_with("write failed");
  }
  if (command == "fingerprint") {
    // The cast keeps the 64 bits and changes only how they are read: 0xFFFFFFFFFFFFFFFF prints as
    // -1.
    auto signed_fp = static_cast<std::int64_t>(vando::avro::schema_fingerprint(schema));
    return write_stdout(fmt::format("{}\n", signed_fp)) ? 0 : fail_with("write failed");
  }

  Outcome<std::string> input = read_stdin();
  if (!input) return fail_with(input.error);

  if (command == "encode") {
    vando::Result<vando::avro::AvroValue> value = vando::avro::read_avro_json(*input.value, schema);
    if (!value) return fail_with(value.error().to_string());
    vando::Result<std::vector<std::uint8_t>> bytes = vando::avro::encode(*value, schema);
    if (!bytes) return fail_with(bytes.error().to_string());
    // A view into `bytes`, written without a newline because an added byte would become part of
    // the binary output.
    std::string_view out(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return write_stdout(out) ? 0 : fail_with("write failed");
  }

  // decode
  const std::string& data = *input.value;
  auto span = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // The bytes are laid out by the writer's schema, so decoding uses it even when a reader schema
  // is given.
  vando::Result<vando::avro::AvroValue> value = vando::avro::decode(span, schema);
  if (!value) return fail_with(value.error().to_string());
  const vando::avro::Schema* out_schema = &schema;
  // Declared outside the block because `out_schema` may point into it until the JSON is written.
  std::optional<vando::avro::Schema> reader_schema;
  if (args.size() == 3) {
    Outcome<vando::avro::Schema> reader = load_schema(args[2]);
    if (!reader) return fail_with(reader.error);
    reader_schema = std::move(*reader.value);
    vando::Result<vando::avro::AvroValue> resolved =
        vando::avro::resolve(*value, schema, *reader_schema);
    if (!resolved) return fail_with(resolved.error().to_string());
    value = std::move(resolved);
    // A resolved value has the reader's shape, so from here it must be written with the reader's
    // schema.
    out_schema = &*reader_schema;
  }
  vando::Result<std::string> json = vando::avro::write_avro_json(*value, *out_schema);
  if (!json) return fail_with(json.error().to_string());
  return write_stdout(*json + "\n") ? 0 : fail_with("write failed");
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is skipped, which makes args[0] the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
}
