// stream_pusher: a writer process for the multi-process tests of the SQLite stream store. It
// opens the owned stream of a FileSystem store (JSON, pretty, for values and schemas, as local
// runs use) and appends elements to it:
//
//   stream_pusher PATH WRITER COUNT EVERY
//
// PATH    the database file (created when missing);
// WRITER  a number stored in every element, so that a reader can tell writers apart;
// COUNT   how many elements to push; 0 pushes until the process is killed;
// EVERY   the output schema changes every EVERY pushes (>= 1): pushes 0 .. EVERY-1 use
//         output schema A, the next EVERY use B, then A again, and so on.
//
// Push i (from 0) stores the state PusherState {writer, seq: i} and the output
// PusherOutput {writer, seq: i} under A, or PusherOutput {writer, seq: i, tag: "B"} under B.
// Nothing is printed but errors ("stream_pusher: ..." on standard error, exit status 1); a usage
// error exits with 2; success exits with 0.
#include <asio/awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pusher_schemas.h"
#include "vando/async/block_on.h"
#include "vando/avro/parser.h"
#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/format/binary_format.h"
#include "vando/schema/avro_schema.h"
#include "vando/schema/record_conversion.h"
#include "vando/serde/ser.h"
#include "vando/sqlite/file_system.h"
#include "vando/storage/dynamic_provider.h"

namespace {

using vando::test::kOutputSchemaA;
using vando::test::kOutputSchemaB;
using vando::test::kStateSchema;

using vando::Result;
using vando::avro::AvroValue;
using vando::avro::Schema;
using vando::schema::AvroSchema;

constexpr int kFailure = 1;
constexpr int kUsageError = 2;

struct Options {
  std::filesystem::path path;
  std::int64_t writer = 0;
  std::uint64_t count = 0;
  std::uint64_t every = 1;
};

void print_error(std::string_view text) {
  std::fprintf(stderr, "stream_pusher: %.*s\n", static_cast<int>(text.size()), text.data());
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::optional<Options> parse_args(int argc, char** argv) {
  if (argc != 5) return std::nullopt;
  Options o;
  o.path = argv[1];
  std::optional<std::int64_t> writer = parse_number<std::int64_t>(argv[2]);
  std::optional<std::uint64_t> count = parse_number<std::uint64_t>(argv[3]);
  std::optional<std::uint64_t> every = parse_number<std::uint64_t>(argv[4]);
  if (!writer || !count || !every || *every == 0) return std::nullopt;
  o.writer = *writer;
  o.count = *count;
  o.every = *every;
  return o;
}

struct Schemas {
  AvroSchema state;
  AvroSchema output_a;
  AvroSchema output_b;
};

Result<Schemas> make_schemas() {
  Schema state = VANDO_TRY(vando::avro::parse_schema_json(kStateSchema));
  Schema a = VANDO_TRY(vando::avro::parse_schema_json(kOutputSchemaA));
  Schema b = VANDO_TRY(vando::avro::parse_schema_json(kOutputSchemaB));
  return Schemas{AvroSchema(std::move(state)), AvroSchema(std::move(a)), AvroSchema(std::move(b))};
}

asio::awaitable<Result<void>> push_one(const vando::storage::OwnedAnyStream& stream,
                                       const Schemas& schemas, const Options& o, std::uint64_t i) {
  const auto seq = static_cast<std::int64_t>(i);
  const bool use_b = (i / o.every) % 2 == 1;
  AvroValue state =
      AvroValue::record({{"writer", AvroValue::long_(o.writer)}, {"seq", AvroValue::long_(seq)}});
  AvroValue::Entries fields = {{"writer", AvroValue::long_(o.writer)},
                               {"seq", AvroValue::long_(seq)}};
  if (use_b) fields.push_back({"tag", AvroValue::string("B")});
  AvroValue output = AvroValue::record(std::move(fields));
  const AvroSchema& output_schema = use_b ? schemas.output_b : schemas.output_a;

  vando::schema::RecordWithSchema<AvroValue> state_value{state, schemas.state};
  vando::schema::AvroSchemaEnvelope state_envelope{schemas.state};
  vando::schema::RecordWithSchema<AvroValue> output_value{output, output_schema};
  vando::schema::AvroSchemaEnvelope output_envelope{output_schema};
  co_return co_await stream.push(
      vando::serde::SerRef(state_value), vando::serde::SerRef(state_envelope),
      vando::serde::SerRef(output_value), vando::serde::SerRef(output_envelope));
}

asio::awaitable<int> run(Options o) {
  Result<Schemas> schemas = make_schemas();
  if (!schemas) {
    print_error("cannot build the schemas: " + schemas.error().to_string());
    co_return kFailure;
  }
  auto provider = vando::storage::DynamicStorageProvider::of(
      vando::sqlite::FileSystem(o.path, vando::format::AnyBinaryFormat::json(true),
                                vando::format::AnyBinaryFormat::json(true)));
  auto stream = co_await provider.try_provide_owned_any_stream();
  if (!stream) {
    print_error(stream.error().to_string());
    co_return kFailure;
  }
  if (*stream == nullptr) {
    print_error("the provider has no owned stream");
    co_return kFailure;
  }
  for (std::uint64_t i = 0; o.count == 0 || i < o.count; ++i) {
    Result<void> pushed = co_await push_one(**stream, *schemas, o, i);
    if (!pushed) {
      print_error("push " + std::to_string(i) + ": " + pushed.error().to_string());
      co_return kFailure;
    }
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: stream_pusher PATH WRITER COUNT EVERY (EVERY >= 1)\n");
    return kUsageError;
  }
  return vando::async::block_on(run(std::move(*options)), 1);
}
