// vando-stream: a read-only inspector for a service's stream: the SQLite file that keeps it, or
// the platform's storage endpoint that serves it.
//
//   vando-stream FILE                  the number of elements and of schema rows
//   vando-stream dump FILE [options]   one JSON line per element:
//                                      {"index":i,"state":...,"output":...}
//   vando-stream --platform CLIENT/PROJECT/SERVICE
//                                      the number of elements of that service's stream
//   vando-stream dump --platform CLIENT/PROJECT/SERVICE [options]
//                                      one JSON line per element: {"index":i,"output":...}
//                                      (the platform serves the outputs only)
// Options:
//   --follow             after the stored elements, print each new one as it is pushed, until
//                        SIGINT or SIGTERM (exit status 0); every line is flushed at once
//   --from I             start at element I (default 0)
//   --limit N            print at most N elements (default all; --follow ends after N too)
//   --data-format F      how the state and output cells of FILE are encoded
//   --schema-format F    how the schema cells of FILE are encoded
// where F is json (the default; what local runs write), binary-le or binary-be.
//
// The file is opened read-only and never created or changed. Following a file, the program
// looks every 100 ms whether another connection has committed (SQLite's data_version) and holds
// no read transaction while it waits, so the writer's commits and checkpoints are never held up;
// following the platform, it asks for the length once a second. The platform is reached with
// the environment a service uses (VANDO_PLATFORM_API_ADDRESS, VANDO_PLATFORM_API_CA_FILE,
// VANDO_SESSION_ID_COOKIE_NAME, VANDO_SESSION_ID_COOKIE_VALUE).
//
// A failure is one line "vando-stream: ..." on standard error and exit status 1 (for the
// platform, the platform client's own text); a usage error exits with 2.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "element_printer.h"
#include "platform_reader.h"
#include "stop_signals.h"
#include "stream_database.h"
#include "vando/format/binary_format.h"

namespace {

using vando::stream_tool::ElementPrinter;
using vando::stream_tool::PlatformReader;
using vando::stream_tool::StopSignals;
using vando::stream_tool::StoredElement;
using vando::stream_tool::StreamCounts;
using vando::stream_tool::StreamDatabase;

constexpr std::string_view kUsage =
    "usage: vando-stream FILE | vando-stream dump FILE [--follow] [--from I] [--limit N] "
    "[--data-format F] [--schema-format F]\n"
    "       vando-stream --platform CLIENT/PROJECT/SERVICE | "
    "vando-stream dump --platform CLIENT/PROJECT/SERVICE [--follow] [--from I] [--limit N]\n"
    "where F is json (the default), binary-le or binary-be";

constexpr int kFailure = 1;
constexpr int kUsageError = 2;
// Without --follow, output is handed to standard output in pieces of about this size.
constexpr std::size_t kFlushAt = 64 * 1024;
// Elements read from a file in one statement: each batch is rendered while the statement is
// open and written after it is reset, so a slow reader of the output holds no read lock.
constexpr std::uint64_t kBatch = 256;
// How often a followed file is looked at, and a followed platform stream asked for its length.
constexpr std::chrono::milliseconds kFilePoll{100};
constexpr std::chrono::milliseconds kPlatformPoll{1000};

struct Options {
  bool dump = false;
  bool follow = false;
  std::string path;
  std::optional<vando::types::FullyQualifiedName> platform;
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
  bool formats_given = false;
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
                       name == "--schema-format" || name == "--platform" || name == "--follow";
    if (!known) return fmt::format("unknown option '{}'", name);
    if (!options.dump && (name == "--from" || name == "--limit" || name == "--follow")) {
      return fmt::format("option '{}' needs the dump command", name);
    }
    if (name == "--follow") {
      if (value) return std::string("option '--follow' takes no value");
      options.follow = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fmt::format("option '{}' needs a value", name);
      value = args[++i];
    }
    if (name == "--platform") {
      vando::Result<vando::types::FullyQualifiedName> service =
          vando::stream_tool::parse_service_path(*value);
      if (!service) {
        return fmt::format("invalid value '{}' for '--platform': {}", *value,
                           service.error().to_string());
      }
      options.platform = std::move(*service);
    } else if (name == "--from" || name == "--limit") {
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
      formats_given = true;
    }
  }
  if (options.platform) {
    if (path) return fmt::format("unexpected argument '{}': --platform names the stream", *path);
    if (formats_given) return std::string("the format options apply to a FILE, not to --platform");
    return std::nullopt;
  }
  if (!path) return std::string("missing FILE");
  options.path = std::string(*path);
  return std::nullopt;
}

int fail_with(std::string_view text) {
  print_error(text);
  return kFailure;
}

// Standard output, one line at a time: each line written and flushed at once (following), or
// gathered into pieces of about kFlushAt.
class LineOutput {
 public:
  explicit LineOutput(bool each_line) : each_line_(each_line) {}

  // Adds `line` (without its line feed). False when standard output failed.
  bool add(std::string_view line) {
    buffer_.append(line);
    buffer_.push_back('\n');
    if (each_line_) return flush();
    return buffer_.size() < kFlushAt || write();
  }
  // Hands everything added to the system. False when standard output failed.
  bool flush() { return write() && std::fflush(stdout) == 0; }

 private:
  bool write() {
    const bool ok = std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) == buffer_.size();
    buffer_.clear();
    return ok;
  }
  bool each_line_;
  std::string buffer_;
};

constexpr std::string_view kCannotWrite = "cannot write to standard output";

int run_counts(StreamDatabase& db) {
  vando::Result<StreamCounts> counts = db.counts();
  if (!counts) return fail_with(counts.error().to_string());
  LineOutput out(false);
  const std::string text =
      fmt::format("elements: {}\nstate schemas: {}\noutput schemas: {}", counts->elements,
                  counts->state_schemas, counts->output_schemas);
  if (!out.add(text) || !out.flush()) return fail_with(kCannotWrite);
  return 0;
}

// Prints the elements of `options.from`.. of the file; following, goes on with each element
// committed later until a stop signal.
int run_dump(StreamDatabase& db, const Options& options, StopSignals* stop) {
  ElementPrinter printer(db, options.data_format, options.schema_format);
  LineOutput out(stop != nullptr);
  std::uint64_t next = options.from;
  std::uint64_t left = options.limit;
  // Read before the first batch: a commit after it is seen by that batch or by the next look.
  std::int64_t version = 0;
  if (stop != nullptr) {
    vando::Result<std::int64_t> v = db.data_version();
    if (!v) return fail_with(v.error().to_string());
    version = *v;
  }
  for (;;) {
    std::string lines;
    std::vector<std::size_t> ends;
    vando::Result<void> ran = db.for_each_element(
        next, std::min(left, kBatch), [&](const StoredElement& e) -> vando::Result<void> {
          const std::size_t line_start = lines.size();
          vando::Result<void> printed = printer.print(e, lines);
          if (!printed) {
            lines.resize(line_start);  // no half line before the error
            return printed;
          }
          ends.push_back(lines.size());
          next = e.index + 1;
          return {};
        });
    // The lines before a failing element are shown too.
    std::size_t start = 0;
    for (std::size_t end : ends) {
      if (!out.add(std::string_view(lines).substr(start, end - start))) {
        return fail_with(kCannotWrite);
      }
      start = end;
    }
    left -= ends.size();
    if (!ran) {
      if (!out.flush()) return fail_with(kCannotWrite);
      return fail_with(ran.error().to_string());
    }
    if (left > 0 && ends.size() == kBatch) continue;  // more may be stored already
    if (left == 0 || stop == nullptr) break;
    // Wait for another connection's commit, holding no statement open in between.
    for (;;) {
      if (stop->wait(kFilePoll)) return out.flush() ? 0 : fail_with(kCannotWrite);
      vando::Result<std::int64_t> v = db.data_version();
      if (!v) return fail_with(v.error().to_string());
      if (*v != version) {
        version = *v;
        break;
      }
    }
  }
  return out.flush() ? 0 : fail_with(kCannotWrite);
}

// The platform's summary: the number of elements (it keeps no schema rows to count).
int run_platform_counts(PlatformReader& reader) {
  std::optional<vando::Result<std::uint64_t>> length = reader.len(nullptr);
  if (!*length) return fail_with(length->error().to_string());
  LineOutput out(false);
  if (!out.add(fmt::format("elements: {}", **length)) || !out.flush()) {
    return fail_with(kCannotWrite);
  }
  return 0;
}

// Prints the outputs of `options.from`.. of the platform stream, {"index":i,"output":...};
// following, asks for the length again every kPlatformPoll until a stop signal.
int run_platform_dump(PlatformReader& reader, const Options& options, StopSignals* stop) {
  LineOutput out(stop != nullptr);
  auto stopped = [&out] { return out.flush() ? 0 : fail_with(kCannotWrite); };
  std::uint64_t next = options.from;
  std::uint64_t left = options.limit;
  for (;;) {
    std::optional<vando::Result<std::uint64_t>> length = reader.len(stop);
    if (!length) return stopped();
    if (!*length) {
      if (!out.flush()) return fail_with(kCannotWrite);
      return fail_with(length->error().to_string());
    }
    while (left > 0 && next < **length) {
      std::optional<vando::Result<std::optional<std::string>>> output = reader.output(next, stop);
      if (!output) return stopped();
      if (!*output) {
        if (!out.flush()) return fail_with(kCannotWrite);
        return fail_with(output->error().to_string());
      }
      if (!**output) break;  // the platform has fewer elements than it said
      if (!out.add(fmt::format(R"({{"index":{},"output":{}}})", next, ***output))) {
        return fail_with(kCannotWrite);
      }
      ++next;
      --left;
    }
    if (left == 0 || stop == nullptr) break;
    if (stop->wait(kPlatformPoll)) return stopped();
  }
  return out.flush() ? 0 : fail_with(kCannotWrite);
}

int run(const std::vector<std::string_view>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return 0;
  }
  Options options;
  if (std::optional<std::string> why = parse_args(args, options)) return usage_error(*why);
  // Before any thread starts, so that none of them takes the signals.
  std::optional<StopSignals> stop;
  if (options.follow) stop.emplace();
  StopSignals* stop_ptr = stop ? &*stop : nullptr;
  if (options.platform) {
    PlatformReader reader(*options.platform);
    return options.dump ? run_platform_dump(reader, options, stop_ptr)
                        : run_platform_counts(reader);
  }
  vando::Result<StreamDatabase> db = StreamDatabase::open(options.path);
  if (!db) return fail_with(db.error().to_string());
  return options.dump ? run_dump(*db, options, stop_ptr) : run_counts(*db);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return run(args);
}
