// vando-stream: a read-only inspector for the SQLite file that keeps a service's stream.
//
//   vando-stream FILE                  the number of elements and of schema rows
//   vando-stream dump FILE [options]   one JSON line per element:
//                                      {"index":i,"state":...,"output":...}
// Options:
//   --from I             start at element I (default 0)
//   --limit N            print at most N elements (default all)
//   --data-format F      how the state and output cells are encoded
//   --schema-format F    how the schema cells are encoded
// where F is json (the default; what local runs write), binary-le or binary-be.
//
// The file is opened read-only and never created or changed. A failure is one line
// "vando-stream: ..." on standard error and exit status 1; a usage error exits with 2.
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "element_printer.h"
#include "stream_database.h"
#include "vando/error/basic_error.h"
#include "vando/format/binary_format.h"

namespace {

using vando::stream_tool::ElementPrinter;
using vando::stream_tool::StoredElement;
using vando::stream_tool::StreamCounts;
using vando::stream_tool::StreamDatabase;

constexpr std::string_view kUsage =
    "usage: vando-stream FILE | vando-stream dump FILE [--from I] [--limit N] "
    "[--data-format json|binary-le|binary-be] [--schema-format json|binary-le|binary-be]";

constexpr int kFailure = 1;
constexpr int kUsageError = 2;
// Output is handed to standard output in pieces of about this size.
constexpr std::size_t kFlushAt = 64 * 1024;

struct Options {
  bool dump = false;
  std::string path;
  std::uint64_t from = 0;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  vando::format::AnyBinaryFormat data_format = vando::format::AnyBinaryFormat::json(true);
  vando::format::AnyBinaryFormat schema_format = vando::format::AnyBinaryFormat::json(true);
};

// Writes `text` as one line on standard error, line breaks inside it turned into spaces.
void print_error(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "vando-stream: %s\n", line.c_str());
}

int usage_error(std::string_view why) {
  print_error(why);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
  return kUsageError;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::optional<vando::format::AnyBinaryFormat> parse_format(std::string_view text) {
  // JSON reads the same whether it was written pretty or compact.
  if (text == "json") return vando::format::AnyBinaryFormat::json(true);
  if (text == "binary-le") return vando::format::AnyBinaryFormat::serde(true);
  if (text == "binary-be") return vando::format::AnyBinaryFormat::serde(false);
  return std::nullopt;
}

// Reads the command line into `options`; the text of a usage error otherwise.
std::optional<std::string> parse_args(const std::vector<std::string_view>& args, Options& options) {
  std::size_t i = 0;
  if (!args.empty() && args[0] == "dump") {
    options.dump = true;
    i = 1;
  }
  std::optional<std::string_view> path;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      if (path) return fmt::format("unexpected argument '{}'", arg);
      path = arg;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const bool known = name == "--from" || name == "--limit" || name == "--data-format" ||
                       name == "--schema-format";
    if (!known) return fmt::format("unknown option '{}'", name);
    if (!options.dump && (name == "--from" || name == "--limit")) {
      return fmt::format("option '{}' needs the dump command", name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return fmt::format("option '{}' needs a value", name);
      value = args[++i];
    }
    if (name == "--from" || name == "--limit") {
      std::optional<std::uint64_t> n = parse_count(*value);
      if (!n) return fmt::format("invalid value '{}' for '{}': expected a count", *value, name);
      (name == "--from" ? options.from : options.limit) = *n;
    } else {
      std::optional<vando::format::AnyBinaryFormat> f = parse_format(*value);
      if (!f) {
        return fmt::format("invalid value '{}' for '{}': expected json, binary-le or binary-be",
                           *value, name);
      }
      (name == "--data-format" ? options.data_format : options.schema_format) = *f;
    }
  }
  if (!path) return std::string("missing FILE");
  options.path = std::string(*path);
  return std::nullopt;
}

bool write_stdout(std::string_view data) {
  return std::fwrite(data.data(), 1, data.size(), stdout) == data.size();
}

int fail_with(std::string_view text) {
  print_error(text);
  return kFailure;
}

int run_counts(StreamDatabase& db) {
  vando::Result<StreamCounts> counts = db.counts();
  if (!counts) return fail_with(counts.error().to_string());
  const std::string text =
      fmt::format("elements: {}\nstate schemas: {}\noutput schemas: {}\n", counts->elements,
                  counts->state_schemas, counts->output_schemas);
  if (!write_stdout(text) || std::fflush(stdout) != 0) {
    return fail_with("cannot write to standard output");
  }
  return 0;
}

int run_dump(StreamDatabase& db, const Options& options) {
  ElementPrinter printer(db, options.data_format, options.schema_format);
  std::string buffer;
  bool write_failed = false;
  vando::Result<void> ran = db.for_each_element(
      options.from, options.limit, [&](const StoredElement& e) -> vando::Result<void> {
        std::size_t line_start = buffer.size();
        vando::Result<void> printed = printer.print(e, buffer);
        if (!printed) {
          buffer.resize(line_start);  // no half line before the error
          return printed;
        }
        buffer.push_back('\n');
        if (buffer.size() >= kFlushAt) {
          write_failed = !write_stdout(buffer);
          buffer.clear();
          if (write_failed) {
            return vando::fail(
                vando::BasicVANDOError::from_static("cannot write to standard output"));
          }
        }
        return {};
      });
  // The lines before a failing element are shown too.
  if (!write_failed && (!write_stdout(buffer) || std::fflush(stdout) != 0)) {
    return fail_with("cannot write to standard output");
  }
  if (!ran) return fail_with(ran.error().to_string());
  return 0;
}

int run(const std::vector<std::string_view>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return 0;
  }
  Options options;
  if (std::optional<std::string> why = parse_args(args, options)) return usage_error(*why);
  vando::Result<StreamDatabase> db = StreamDatabase::open(options.path);
  if (!db) return fail_with(db.error().to_string());
  return options.dump ? run_dump(*db, options) : run_counts(*db);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return run(args);
}
