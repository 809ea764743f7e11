// The SQLite store keeps a service's stream in one database file (vando/sqlite/file_stream.h).
// This program measures the store against a bare sqlite3 program in the same executable that
// runs the same statements on the same bytes, and prints the rates and their ratios:
//   push: OwnedStream::push (encoding, worker-thread hop, the Immediate transaction with the two
//         latest-schema selects and the insert)  vs  the same transaction through prepared
//         statements, with the bytes the store writes encoded beforehand
//   get:  OwnedStream::get (on an idle connection: select and decoding on the awaiting thread)
//         vs  the select of an element with its schema, reading both BLOBs; and 8 coroutines
//         issuing gets on one stream at once
// both at 1 k and at 100 k elements, one coroutine awaiting each operation in turn (on a pool
// of two threads, and for get also on one thread, as a service's main routine runs), on files
// in a tmpfs directory, where a push costs the processor alone (its CPU time is compared), and
// pushes again on disk, where each commit waits for the disk. Then len and seek (a COUNT over
// the table) at 10 k, 100 k and 1 M elements, files built by the bare program in one
// transaction, a breakdown of where the time of get and push goes, and the targets side by side.
// Each rate is the median of rounds that alternate between the two sides and the sizes; each
// breakdown figure is the best of its rounds. There is no pass/fail exit status: a run that
// completes prints its figures, one that cannot do its work says why and exits with 1.
#include <linux/magic.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "vando/async/block_on.h"
#include "vando/async/thread_pool.h"
#include "vando/avro/name.h"
#include "vando/avro/schema.h"
#include "vando/avro/value.h"
#include "vando/format/binary_format.h"
#include "vando/schema/avro_schema.h"
#include "vando/schema/dyn_schema.h"
#include "vando/schema/record_conversion.h"
#include "vando/serde/impls.h"
#include "vando/sqlite/client.h"
#include "vando/sqlite/connection.h"
#include "vando/sqlite/file_stream.h"
#include "vando/sqlite/file_system.h"
#include "vando/sqlite/stream_layout.h"
#include "vando/storage/avro_decoder.h"
#include "vando/storage/dynamic_provider.h"
#include "vando/storage/typed_stream.h"

namespace {

namespace fs = std::filesystem;
namespace sql = vando::sqlite::sql;
using Clock = std::chrono::steady_clock;
using vando::Result;
using vando::avro::AvroValue;
using vando::format::AnyBinaryFormat;
using vando::format::Bytes;
using vando::schema::AvroSchema;
using OurStream = vando::storage::OwnedStream<AvroValue, AvroValue>;

// ---------------------------------------------------------------------------------------------
// Failing: the benchmark prints why and stops, removing its files.

std::vector<fs::path> g_dirs;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "stream_bench: %s\n", why.c_str());
  std::error_code ignored;
  for (const fs::path& dir : g_dirs) fs::remove_all(dir, ignored);
  std::exit(1);
}

template <class T, class E>
T must(Result<T, E> r, std::string_view what) {
  if (!r) die(std::string(what) + ": " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the whole process (every thread: the store's worker and the pools included).
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------------------------------------
// The records: state = {counter: long}, output = {n: long, label: string}.

vando::avro::Schema record_schema(std::string_view name,
                                  std::vector<std::pair<std::string, vando::avro::Schema>> fields) {
  vando::avro::RecordSchema record{
      must(vando::avro::Name::make(name, "bench"), "naming a record"), std::nullopt, {}, {}};
  for (auto& [field_name, type] : fields) {
    vando::avro::RecordField field;
    field.name = field_name;
    field.type = std::move(type);
    record.fields.push_back(std::move(field));
  }
  return vando::avro::Schema(std::move(record));
}

AvroSchema state_schema() {
  return AvroSchema(record_schema("State", {{"counter", vando::avro::Schema::long_()}}));
}
AvroSchema output_schema() {
  return AvroSchema(record_schema(
      "Output", {{"n", vando::avro::Schema::long_()}, {"label", vando::avro::Schema::string()}}));
}

AvroValue state_value(std::uint64_t i) {
  return AvroValue::record({{"counter", AvroValue::long_(static_cast<std::int64_t>(i))}});
}
AvroValue output_value(std::uint64_t i) {
  return AvroValue::record({{"n", AvroValue::long_(static_cast<std::int64_t>(i))},
                            {"label", AvroValue::string("event " + std::to_string(i))}});
}

struct Element {
  AvroValue state, output;
};
std::vector<Element> elements_of(std::uint64_t from, std::uint64_t count) {
  std::vector<Element> out;
  out.reserve(count);
  for (std::uint64_t i = from; i < from + count; ++i) {
    out.push_back({state_value(i), output_value(i)});
  }
  return out;
}

// The stored bytes of one element, exactly as the store writes them.
struct EncodedElement {
  Bytes state, output;
};

// Encodes values and schemas the way the store does: the values and the schema envelopes go
// through the pretty JSON format the local runs use.
class Encoder {
 public:
  Encoder(const AvroSchema& state, const AvroSchema& output) : state_(state), output_(output) {}

  const AnyBinaryFormat& format() const { return format_; }

  EncodedElement element(std::uint64_t i) const {
    AvroValue s = state_value(i);
    AvroValue o = output_value(i);
    return encode(s, o);
  }
  EncodedElement encode(const AvroValue& s, const AvroValue& o) const {
    vando::schema::RecordWithSchema<AvroValue> sv{s, state_};
    vando::schema::RecordWithSchema<AvroValue> ov{o, output_};
    return {must(format_.serialise(vando::serde::SerRef(sv)), "encoding a state"),
            must(format_.serialise(vando::serde::SerRef(ov)), "encoding an output")};
  }
  Bytes envelope(const AvroSchema& schema) const {
    vando::schema::AvroSchemaEnvelope e{schema};
    return must(format_.serialise(vando::serde::SerRef(e)), "encoding a schema envelope");
  }

 private:
  const AvroSchema& state_;
  const AvroSchema& output_;
  AnyBinaryFormat format_ = AnyBinaryFormat::json(true);
};

// ---------------------------------------------------------------------------------------------
// The bare program: the sqlite3 C API, prepared statements reused, the connection set up as the
// store sets up its own (extended codes, busy timeout, foreign keys on, default journal).

class BareDb {
 public:
  BareDb(const fs::path& path, Bytes state_schema, Bytes output_schema)
      : state_schema_(std::move(state_schema)), output_schema_(std::move(output_schema)) {
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) die("opening " + path.string() + ": " + sqlite3_errstr(rc));
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, vando::sqlite::kBusyTimeoutMs);
    int enabled = 0;
    check(sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled), "foreign keys");
    exec("BEGIN IMMEDIATE");
    for (const char* create : vando::sqlite::sql::kCreateTables) exec(create);
    exec("COMMIT");
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    latest_state_schema_ = prepare(sql::kLatestStateSchema);
    latest_output_schema_ = prepare(sql::kLatestOutputSchema);
    insert_state_schema_ = prepare(sql::kInsertStateSchema);
    insert_output_schema_ = prepare(sql::kInsertOutputSchema);
    insert_ = prepare(sql::kInsertElement);
    get_ = prepare(sql::kOutputOfElement);
    count_ = prepare(sql::kCount);
    max_id_ = prepare("SELECT MAX(id) FROM data");
  }
  BareDb(const BareDb&) = delete;
  BareDb& operator=(const BareDb&) = delete;
  ~BareDb() {
    for (sqlite3_stmt* s :
         {begin_, commit_, latest_state_schema_, latest_output_schema_, insert_state_schema_,
          insert_output_schema_, insert_, get_, count_, max_id_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close_v2(db_);
  }

  // Appends elements [len, to) in one transaction, writing the schema rows first when the file
  // has none: how the large files are built.
  void fill_to(const Encoder& encoder, std::uint64_t to) {
    step_done(begin_);
    std::int64_t state_id = schema_id(latest_state_schema_, insert_state_schema_, state_schema_);
    std::int64_t output_id =
        schema_id(latest_output_schema_, insert_output_schema_, output_schema_);
    for (std::uint64_t i = count(); i < to; ++i) {
      insert(encoder.element(i), state_id, output_id);
    }
    step_done(commit_);
  }

  // The store's push transaction with unchanged schemas: BEGIN IMMEDIATE, the latest state and
  // output schema rows read and compared, the element inserted, COMMIT.
  void push(const EncodedElement& e) {
    step_done(begin_);
    std::int64_t state_id = latest_equal_schema(latest_state_schema_, state_schema_);
    std::int64_t output_id = latest_equal_schema(latest_output_schema_, output_schema_);
    insert(e, state_id, output_id);
    step_done(commit_);
  }

  // The store's get statement, both BLOBs read; answers their total size.
  std::size_t get(std::uint64_t index) {
    check_bind(sqlite3_bind_int64(get_, 1, static_cast<std::int64_t>(index) + 1));
    int rc = sqlite3_step(get_);
    if (rc != SQLITE_ROW) die("get " + std::to_string(index) + ": " + error(rc));
    const void* output = sqlite3_column_blob(get_, 0);
    std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(get_, 0));
    const void* schema = sqlite3_column_blob(get_, 1);
    std::size_t m = static_cast<std::size_t>(sqlite3_column_bytes(get_, 1));
    if (output == nullptr || schema == nullptr) die("get " + std::to_string(index) + ": NULL");
    // A byte of each, so that the reads cannot be left out; the store copies both instead.
    std::size_t sum = n + m + static_cast<const std::uint8_t*>(output)[n - 1] +
                      static_cast<const std::uint8_t*>(schema)[m - 1];
    sqlite3_reset(get_);
    return sum;
  }

  // The store's count statement, in autocommit (the store wraps it in a Deferred transaction).
  std::uint64_t count() {
    int rc = sqlite3_step(count_);
    if (rc != SQLITE_ROW) die(std::string("count: ") + error(rc));
    std::int64_t n = sqlite3_column_int64(count_, 0);
    sqlite3_reset(count_);
    return static_cast<std::uint64_t>(n);
  }

  // The largest row id: the element count of a table whose rows are only ever appended, found
  // at the end of the primary-key tree instead of by a scan.
  std::uint64_t max_id() {
    int rc = sqlite3_step(max_id_);
    if (rc != SQLITE_ROW) die(std::string("max id: ") + error(rc));
    std::int64_t n = sqlite3_column_int64(max_id_, 0);
    sqlite3_reset(max_id_);
    return static_cast<std::uint64_t>(n);
  }

  // Rows in `table` (the schema tables are expected to keep one row each).
  std::uint64_t rows(const char* table) {
    sqlite3_stmt* s = prepare(std::string("SELECT COUNT(*) FROM ") + table);
    if (int rc = sqlite3_step(s); rc != SQLITE_ROW) die(std::string("rows: ") + error(rc));
    std::int64_t n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return static_cast<std::uint64_t>(n);
  }

  // The stored state and output of element `index`.
  EncodedElement stored(std::uint64_t index) {
    sqlite3_stmt* s = prepare("SELECT state, output FROM data WHERE id = ?1");
    check_bind(sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(index) + 1));
    if (int rc = sqlite3_step(s); rc != SQLITE_ROW) die(std::string("stored: ") + error(rc));
    auto blob = [s](int i) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
      return Bytes(p, p + sqlite3_column_bytes(s, i));
    };
    EncodedElement e{blob(0), blob(1)};
    sqlite3_finalize(s);
    return e;
  }

 private:
  std::string error(int rc) const {
    return std::string(sqlite3_errstr(rc)) + " (" + sqlite3_errmsg(db_) + ")";
  }
  void check(int rc, std::string_view what) const {
    if (rc != SQLITE_OK) die(std::string(what) + ": " + error(rc));
  }
  void check_bind(int rc) const { check(rc, "bind"); }
  void exec(const char* statement) {
    check(sqlite3_exec(db_, statement, nullptr, nullptr, nullptr), statement);
  }
  sqlite3_stmt* prepare(std::string_view statement) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v3(db_, statement.data(), static_cast<int>(statement.size()),
                             SQLITE_PREPARE_PERSISTENT, &s, nullptr),
          statement);
    return s;
  }
  void step_done(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) die(std::string(sqlite3_sql(s)) + ": " + error(rc));
    sqlite3_reset(s);
  }
  // The id of the latest schema row, which must hold `expected`.
  std::int64_t latest_equal_schema(sqlite3_stmt* latest, const Bytes& expected) {
    int rc = sqlite3_step(latest);
    if (rc != SQLITE_ROW) die(std::string("latest schema: ") + error(rc));
    std::int64_t id = sqlite3_column_int64(latest, 0);
    const void* bytes = sqlite3_column_blob(latest, 1);
    std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(latest, 1));
    bool equal = n == expected.size() && std::memcmp(bytes, expected.data(), n) == 0;
    sqlite3_reset(latest);
    if (!equal) die("the latest schema row differs from the schema pushed");
    return id;
  }
  // The latest schema row's id, inserting `expected` when the table is empty.
  std::int64_t schema_id(sqlite3_stmt* latest, sqlite3_stmt* insert, const Bytes& expected) {
    int rc = sqlite3_step(latest);
    sqlite3_reset(latest);
    if (rc == SQLITE_ROW) return latest_equal_schema(latest, expected);
    if (rc != SQLITE_DONE) die(std::string("latest schema: ") + error(rc));
    check_bind(sqlite3_bind_blob(insert, 1, expected.data(), static_cast<int>(expected.size()),
                                 SQLITE_STATIC));
    step_done(insert);
    return sqlite3_last_insert_rowid(db_);
  }
  void insert(const EncodedElement& e, std::int64_t state_id, std::int64_t output_id) {
    check_bind(sqlite3_bind_blob(insert_, 1, e.state.data(), static_cast<int>(e.state.size()),
                                 SQLITE_STATIC));
    check_bind(sqlite3_bind_int64(insert_, 2, state_id));
    check_bind(sqlite3_bind_blob(insert_, 3, e.output.data(), static_cast<int>(e.output.size()),
                                 SQLITE_STATIC));
    check_bind(sqlite3_bind_int64(insert_, 4, output_id));
    step_done(insert_);
  }

  sqlite3* db_ = nullptr;
  Bytes state_schema_, output_schema_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* latest_state_schema_ = nullptr;
  sqlite3_stmt* latest_output_schema_ = nullptr;
  sqlite3_stmt* insert_state_schema_ = nullptr;
  sqlite3_stmt* insert_output_schema_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* max_id_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Ours: the typed stream over a FileSystem store, driven by coroutines. Each loop awaits one
// operation after the other and answers its own duration, or what went wrong.

struct Timed {
  double seconds = 0;
  std::string error;  // empty when every operation succeeded
};

OurStream open_stream(const fs::path& path, const AvroSchema& state, const AvroSchema& output) {
  auto provider = vando::storage::DynamicStorageProvider::of(
      vando::sqlite::FileSystem(path, AnyBinaryFormat::json(true), AnyBinaryFormat::json(true)));
  std::optional<OurStream> stream =
      must(vando::async::block_on(
               provider.try_provide_owned_stream<AvroValue, AvroValue>(state, output)),
           "opening the store");
  if (!stream) die("the store provided no stream");
  return std::move(*stream);
}

asio::awaitable<Timed> push_loop(const OurStream& stream, const std::vector<Element>& elements) {
  Clock::time_point start = Clock::now();
  for (const Element& e : elements) {
    Result<void> pushed = co_await stream.push(e.state, e.output);
    if (!pushed) co_return Timed{0, "push: " + pushed.error().to_string()};
  }
  co_return Timed{seconds_since(start), {}};
}

asio::awaitable<Timed> get_loop(const OurStream& stream, std::span<const std::uint64_t> indexes) {
  Clock::time_point start = Clock::now();
  for (std::uint64_t i : indexes) {
    Result<std::optional<AvroValue>> got = co_await stream.get(i);
    if (!got) co_return Timed{0, "get: " + got.error().to_string()};
    const AvroValue* n = *got ? (*got)->field("n") : nullptr;
    if (n == nullptr || n->as_long() != static_cast<std::int64_t>(i)) {
      co_return Timed{0, "get " + std::to_string(i) + " read another element"};
    }
  }
  co_return Timed{seconds_since(start), {}};
}

asio::awaitable<Timed> len_loop(const OurStream& stream, int times, std::uint64_t expected,
                                std::vector<double>& len_s, std::vector<double>& seek_s) {
  for (int t = 0; t < times; ++t) {
    Clock::time_point start = Clock::now();
    Result<std::uint64_t> n = co_await stream.len();
    len_s.push_back(seconds_since(start));
    if (!n) co_return Timed{0, "len: " + n.error().to_string()};
    if (*n != expected) co_return Timed{0, "len: " + std::to_string(*n)};
    start = Clock::now();
    Result<void, vando::storage::StreamSeekError> sought = co_await stream.seek(expected);
    seek_s.push_back(seconds_since(start));
    if (!sought) co_return Timed{0, "seek: " + sought.error().to_string()};
  }
  co_return Timed{};
}

// Runs `loop` on a pool of `threads` threads made for it.
double run(asio::awaitable<Timed> loop, std::size_t threads = 2) {
  Timed t = vando::async::block_on(std::move(loop), threads);
  if (!t.error.empty()) die(t.error);
  return t.seconds;
}

// Gets `indexes` with `coroutines` coroutines on a pool of two threads (the machine's cores),
// each awaiting its own share in turn; the commands queue on the one worker of the stream.
double pipelined_get_seconds(const OurStream& stream, std::span<const std::uint64_t> indexes,
                             std::size_t coroutines) {
  auto pool_owner = vando::async::ThreadPool::start(2).value();
  vando::async::ThreadPool& pool = *pool_owner;
  std::vector<std::future<Timed>> done;
  std::size_t share = indexes.size() / coroutines;
  Clock::time_point start = Clock::now();
  for (std::size_t c = 0; c < coroutines; ++c) {
    done.push_back(asio::co_spawn(pool.get_executor(),
                                  get_loop(stream, indexes.subspan(c * share, share)),
                                  asio::use_future));
  }
  std::string error;
  for (auto& f : done) {
    Timed t = f.get();
    if (!t.error.empty()) error = t.error;
  }
  double seconds = seconds_since(start);
  pool.join();
  if (!error.empty()) die(error);
  return seconds;
}

// ---------------------------------------------------------------------------------------------
// The measurements.

struct PushGet {
  std::uint64_t elements;
  double push_bare, push_ours;  // operations per second
  // get_ours on a pool of two threads (the machine's cores), get_one on one thread, as a
  // service's main routine runs
  double get_bare, get_ours, get_one, get_pipe;  // operations per second
  // Process CPU microseconds per operation, all threads.
  double push_cpu_bare, push_cpu_ours, get_cpu_bare, get_cpu_ours;
};

// The operation count for which `op(count)` lasts about `target` seconds, judged on a probe run
// of `probe` operations (which also warms the side up), kept within [lo, hi].
template <class Op>
std::size_t count_for(double target, std::size_t probe, std::size_t lo, std::size_t hi, Op op) {
  double s = op(probe);
  double per_op = std::max(s / static_cast<double>(probe), 1e-9);
  return std::clamp(static_cast<std::size_t>(target / per_op), lo, hi);
}

// One stream size: a file for the bare program and one for the store, holding the same rows
// written by the bare program, growing in step as both push the same elements.
class SizeUnderTest {
 public:
  SizeUnderTest(const fs::path& dir, std::uint64_t elements, const AvroSchema& state,
                const AvroSchema& output, const Encoder& encoder)
      : elements_(elements),
        next_(elements),
        encoder_(encoder),
        state_envelope_(encoder.envelope(state)),
        output_envelope_(encoder.envelope(output)),
        ours_path_(dir / ("ours_" + std::to_string(elements) + ".db")),
        bare_(dir / ("bare_" + std::to_string(elements) + ".db"), state_envelope_,
              output_envelope_) {
    bare_.fill_to(encoder, elements);
    {
      BareDb filler(ours_path_, state_envelope_, output_envelope_);
      filler.fill_to(encoder, elements);
    }
    ours_.emplace(open_stream(ours_path_, state, output));
    // The same random indexes for both sides, over the elements there before any push.
    std::mt19937_64 rng(elements);
    std::uniform_int_distribution<std::uint64_t> pick(0, elements - 1);
    indexes_.resize(400000);
    for (auto& i : indexes_) i = pick(rng);
  }

  std::uint64_t elements() const { return elements_; }
  std::size_t max_gets() const { return indexes_.size(); }

  // Each operation answers its wall-clock seconds; cpu() is then the process CPU seconds it
  // took. Each pair of calls bare_push(n), ours_push(n) appends the same n elements to both
  // files.
  double bare_push(std::size_t n) {
    std::vector<EncodedElement> encoded;
    for (std::uint64_t i = next_; i < next_ + n; ++i) encoded.push_back(encoder_.element(i));
    double cpu = cpu_seconds();
    Clock::time_point start = Clock::now();
    for (const EncodedElement& e : encoded) bare_.push(e);
    double seconds = seconds_since(start);
    cpu_ = cpu_seconds() - cpu;
    return seconds;
  }
  double ours_push(std::size_t n) {
    std::vector<Element> values = elements_of(next_, n);
    double cpu = cpu_seconds();
    double seconds = run(push_loop(*ours_, values));
    cpu_ = cpu_seconds() - cpu;
    next_ += n;
    return seconds;
  }

  double bare_get(std::size_t n) {
    double cpu = cpu_seconds();
    Clock::time_point start = Clock::now();
    for (std::size_t k = 0; k < n; ++k) sink_ += bare_.get(indexes_[k]);
    double seconds = seconds_since(start);
    cpu_ = cpu_seconds() - cpu;
    if (sink_ == 0) die("the bare gets read nothing");
    return seconds;
  }
  // On `threads` pool threads.
  double ours_get(std::size_t n, std::size_t threads = 2) {
    double cpu = cpu_seconds();
    double seconds = run(get_loop(*ours_, std::span(indexes_).first(n)), threads);
    cpu_ = cpu_seconds() - cpu;
    return seconds;
  }
  double cpu() const { return cpu_; }
  // n rounded down to a multiple of `coroutines` gets.
  double pipelined_get(std::size_t n, std::size_t coroutines) {
    return pipelined_get_seconds(*ours_, std::span(indexes_).first(n), coroutines);
  }

  // The store found its schemas in place and wrote the bytes the bare program writes.
  void check_pushes() {
    if (bare_.rows("state_schemata") != 1 || bare_.rows("output_schemata") != 1) {
      die("a schema row was added during the pushes");
    }
    BareDb check(ours_path_, state_envelope_, output_envelope_);
    if (check.count() != next_ || bare_.count() != next_) {
      die("element counts differ after the pushes");
    }
    if (check.rows("state_schemata") != 1 || check.rows("output_schemata") != 1) {
      die("the store added a schema row: its envelope differs from the bare program's");
    }
    for (std::uint64_t i : {elements_, next_ - 1}) {
      EncodedElement a = check.stored(i), b = bare_.stored(i);
      if (a.state != b.state || a.output != b.output) {
        die("the store wrote other bytes than the bare program");
      }
    }
  }

 private:
  std::uint64_t elements_, next_;
  const Encoder& encoder_;
  Bytes state_envelope_, output_envelope_;
  fs::path ours_path_;
  BareDb bare_;
  std::optional<OurStream> ours_;
  std::vector<std::uint64_t> indexes_;
  std::size_t sink_ = 0;
  double cpu_ = 0;
};

// Push and get at each size. Every round runs every side at every size once, so a change of
// the machine's load during the run falls on all of them alike; each rate is the median over
// the rounds.
// Without `gets`, only the pushes are measured (the get figures are 0).
std::vector<PushGet> measure_push_get(const fs::path& dir, std::vector<std::uint64_t> sizes,
                                      const AvroSchema& state, const AvroSchema& output,
                                      const Encoder& encoder, bool gets) {
  constexpr int kRounds = 9;
  constexpr std::size_t kCoroutines = 8;
  std::vector<std::unique_ptr<SizeUnderTest>> under_test;
  for (std::uint64_t n : sizes) {
    under_test.push_back(std::make_unique<SizeUnderTest>(dir, n, state, output, encoder));
  }
  SizeUnderTest& first = *under_test.front();
  // Operation counts for about 0.3 s (push) and 0.2 s (get) per round and side, judged on a
  // probe (which also warms both sides up).
  std::size_t pushes =
      count_for(0.3, 5, 10, 2000, [&](std::size_t n) { return first.bare_push(n); });
  first.ours_push(5);
  std::size_t max = first.max_gets();
  std::size_t bare_gets = 0, our_gets = 0, piped_gets = 0;
  if (gets) {
    bare_gets = count_for(0.2, 2000, 1000, max, [&](std::size_t n) { return first.bare_get(n); });
    our_gets = count_for(0.2, 500, 400, max, [&](std::size_t n) { return first.ours_get(n); });
    piped_gets = count_for(0.2, 800, 800, max,
                           [&](std::size_t n) { return first.pipelined_get(n, kCoroutines); });
    piped_gets -= piped_gets % kCoroutines;
  }
  for (std::size_t k = 1; k < under_test.size(); ++k) {
    under_test[k]->bare_push(5);
    under_test[k]->ours_push(5);
    if (gets) {
      under_test[k]->bare_get(2000);
      under_test[k]->ours_get(500);
    }
  }

  using Series = std::vector<std::vector<double>>;
  std::size_t sn = sizes.size();
  Series pb(sn), po(sn), gb(sn), go(sn), g1(sn), gp(sn), cpb(sn), cpo(sn), cgb(sn), cgo(sn);
  auto rate = [](std::size_t n, double seconds) { return static_cast<double>(n) / seconds; };
  auto micros = [](std::size_t n, double seconds) {
    return seconds * 1e6 / static_cast<double>(n);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 0; k < sn; ++k) {
      SizeUnderTest& u = *under_test[k];
      pb[k].push_back(rate(pushes, u.bare_push(pushes)));
      cpb[k].push_back(micros(pushes, u.cpu()));
      po[k].push_back(rate(pushes, u.ours_push(pushes)));
      cpo[k].push_back(micros(pushes, u.cpu()));
    }
  }
  for (int round = 0; gets && round < kRounds; ++round) {
    for (std::size_t k = 0; k < sn; ++k) {
      SizeUnderTest& u = *under_test[k];
      gb[k].push_back(rate(bare_gets, u.bare_get(bare_gets)));
      cgb[k].push_back(micros(bare_gets, u.cpu()));
      go[k].push_back(rate(our_gets, u.ours_get(our_gets)));
      cgo[k].push_back(micros(our_gets, u.cpu()));
      g1[k].push_back(rate(our_gets, u.ours_get(our_gets, 1)));
      gp[k].push_back(rate(piped_gets, u.pipelined_get(piped_gets, kCoroutines)));
    }
  }
  std::vector<PushGet> out;
  for (std::size_t k = 0; k < sn; ++k) {
    under_test[k]->check_pushes();
    out.push_back({under_test[k]->elements(), median(pb[k]), median(po[k]), median(gb[k]),
                   median(go[k]), median(g1[k]), median(gp[k]), median(cpb[k]), median(cpo[k]),
                   median(cgb[k]), median(cgo[k])});
  }
  return out;
}

struct LenSeek {
  std::uint64_t elements;
  double file_mb;
  double count_bare_ms, max_id_bare_ms, len_ms, seek_ms;  // medians
};

LenSeek measure_len_seek(BareDb& bare, const fs::path& path, std::uint64_t elements,
                         const AvroSchema& state, const AvroSchema& output,
                         const Encoder& encoder) {
  bare.fill_to(encoder, elements);
  int times = elements >= 1000000 ? 5 : elements >= 100000 ? 10 : 40;
  std::vector<double> counts;
  for (int t = 0; t < times; ++t) {
    Clock::time_point start = Clock::now();
    std::uint64_t n = bare.count();
    counts.push_back(seconds_since(start));
    if (n != elements) die("bare count " + std::to_string(n));
  }
  std::vector<double> max_ids;
  for (int t = 0; t < times; ++t) {
    Clock::time_point start = Clock::now();
    std::uint64_t n = bare.max_id();
    max_ids.push_back(seconds_since(start));
    if (n != elements) die("bare max id " + std::to_string(n));
  }
  OurStream ours = open_stream(path, state, output);
  std::vector<double> len_s, seek_s;
  run(len_loop(ours, times, elements, len_s, seek_s));
  std::error_code ec;
  double mb = static_cast<double>(fs::file_size(path, ec)) / 1e6;
  return {elements,
          ec ? 0.0 : mb,
          median(counts) * 1e3,
          median(max_ids) * 1e3,
          median(len_s) * 1e3,
          median(seek_s) * 1e3};
}

// The breakdown of get and push, in microseconds per operation.
struct Breakdown {
  double bare_select;        // the bare select, both BLOBs read
  double inline_select;      // the store's select on the awaiting thread: value and schema id
  double hop_only;           // a no-op command through the store's client: the worker-thread hop
  double hop_select_copy;    // a read that waited for the worker: hop, select, both BLOBs copied
  double decode_kept;        // decoding one stored value with its schema read before, as get does
  double decode_value_json;  // reading the value's pretty JSON into a byte string alone
  double decode_envelope;    // reading the schema envelope (once per schema row and stream)
  double ours_get;           // OwnedStream::get
  double encode_values;      // the two value encodings of one push
  double encode_envelopes;   // the two schema envelopes (once per schema and stream)
};

template <class F>
double micros_per_op(std::size_t count, F op) {
  Clock::time_point start = Clock::now();
  for (std::size_t k = 0; k < count; ++k) op(k);
  return seconds_since(start) * 1e6 / static_cast<double>(count);
}

asio::awaitable<Timed> hop_loop(const vando::sqlite::Client& client, std::size_t count) {
  using vando::sqlite::Connection;
  using vando::sqlite::SqliteError;
  Clock::time_point start = Clock::now();
  for (std::size_t k = 0; k < count; ++k) {
    Result<int, vando::sqlite::ClientError> r =
        co_await client.call<int>([](Connection&) { return Result<int, SqliteError>(0); });
    if (!r) co_return Timed{0, "hop: " + r.error().to_string()};
  }
  co_return Timed{seconds_since(start), {}};
}

// A read of an element with its schema on the worker (the hop included), as the store reads one
// whose schema it has not read before, without the decoding.
asio::awaitable<Timed> read_loop(const vando::sqlite::Client& client,
                                 std::span<const std::uint64_t> indexes) {
  using vando::sqlite::Connection;
  using vando::sqlite::SqliteError;
  struct Pair {
    Bytes value, schema;
  };
  Clock::time_point start = Clock::now();
  for (std::uint64_t i : indexes) {
    auto r = co_await client.call<Pair>([i](Connection& c) -> Result<Pair, SqliteError> {
      auto stmt = c.prepare_cached(sql::kOutputOfElement);
      if (!stmt) return std::unexpected(std::move(stmt).error());
      if (auto b = stmt->bind_int64(1, static_cast<std::int64_t>(i) + 1); !b) {
        return std::unexpected(std::move(b).error());
      }
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row).error());
      auto value = stmt->column_blob(0);
      if (!value) return std::unexpected(std::move(value).error());
      auto schema = stmt->column_blob(1);
      if (!schema) return std::unexpected(std::move(schema).error());
      return Pair{Bytes(value->begin(), value->end()), Bytes(schema->begin(), schema->end())};
    });
    if (!r) co_return Timed{0, "read: " + r.error().to_string()};
  }
  co_return Timed{seconds_since(start), {}};
}

// The store's read of an element whose schema was read before, on the awaiting thread while the
// connection is idle (read_stored_element in file_stream.cc), without the decoding.
asio::awaitable<Timed> inline_read_loop(const vando::sqlite::Client& client,
                                        std::span<const std::uint64_t> indexes) {
  using vando::sqlite::Connection;
  using vando::sqlite::SqliteError;
  Clock::time_point start = Clock::now();
  for (std::uint64_t i : indexes) {
    auto command = [i](Connection& c) -> Result<Bytes, SqliteError> {
      auto stmt = c.prepare_cached(sql::kOutputAndSchemaIdOfElement);
      if (!stmt) return std::unexpected(std::move(stmt).error());
      if (auto b = stmt->bind_int64(1, static_cast<std::int64_t>(i) + 1); !b) {
        return std::unexpected(std::move(b).error());
      }
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row).error());
      auto id = stmt->column_int64(1);
      if (!id) return std::unexpected(std::move(id).error());
      auto value = stmt->column_blob(0);
      if (!value) return std::unexpected(std::move(value).error());
      return Bytes(value->begin(), value->end());
    };
    // As the store reads: here while the connection is idle, else on the worker.
    auto r = client.try_call_here<Bytes>(command);
    if (!r) r = co_await client.call<Bytes>(command);
    if (!*r) co_return Timed{0, "inline read: " + r->error().to_string()};
  }
  co_return Timed{seconds_since(start), {}};
}

// A client, held in an optional: block_on needs a default-constructible result.
asio::awaitable<Result<std::optional<vando::sqlite::Client>, vando::sqlite::ClientError>>
open_client(vando::sqlite::ConnectionSettings settings) {
  auto client = co_await vando::sqlite::Client::open(std::move(settings));
  if (!client) co_return std::unexpected(std::move(client).error());
  co_return std::optional<vando::sqlite::Client>(std::move(*client));
}

Breakdown measure_breakdown(const fs::path& dir, const AvroSchema& state, const AvroSchema& output,
                            const Encoder& encoder) {
  constexpr std::uint64_t kElements = 100000;
  fs::path path = dir / "ours_100000.db";
  BareDb bare(path, encoder.envelope(state), encoder.envelope(output));
  std::optional<vando::sqlite::Client> opened =
      must(vando::async::block_on(
               open_client({path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX})),
           "opening a client");
  const vando::sqlite::Client& client = *opened;
  OurStream ours = open_stream(path, state, output);
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> pick(0, kElements - 1);
  std::vector<std::uint64_t> indexes(20000);
  for (auto& i : indexes) i = pick(rng);
  const double per = 1e6 / static_cast<double>(indexes.size());

  // The stored bytes of one element, decoded as the store's get decodes them.
  EncodedElement stored = bare.stored(12345);
  Bytes envelope = encoder.envelope(output);
  const AnyBinaryFormat& format = encoder.format();
  vando::storage::AvroDecoder decoder(&output);
  vando::storage::AvroDecoder::ReadSchemaPtr kept =
      must(decoder.read_schema({envelope, format}), "reading the schema envelope");
  AvroValue s = state_value(12345), o = output_value(12345);

  std::size_t sink = 0;
  // A first pass brings the pages into each connection's cache as far as they fit.
  for (std::uint64_t i : indexes) sink += bare.get(i);
  run(read_loop(client, indexes));
  run(inline_read_loop(client, indexes));
  run(get_loop(ours, indexes));

  // Each figure is the best of 5 rounds: the cost of the step with the least interference.
  std::vector<Breakdown> rounds;
  for (int round = 0; round < 5; ++round) {
    Breakdown b{};
    b.bare_select =
        micros_per_op(indexes.size(), [&](std::size_t k) { sink += bare.get(indexes[k]); });
    b.inline_select = run(inline_read_loop(client, indexes)) * per;
    b.hop_only = run(hop_loop(client, indexes.size())) * per;
    b.hop_select_copy = run(read_loop(client, indexes)) * per;
    b.decode_kept = micros_per_op(indexes.size(), [&](std::size_t) {
      Result<vando::schema::AnyRecord> decoded =
          format.with_deserialiser(stored.output, [&](vando::serde::Deserializer& value) {
            return decoder.deserialise_value(value, *kept);
          });
      if (!decoded) die("decode: " + decoded.error().to_string());
    });
    b.decode_value_json = micros_per_op(indexes.size(), [&](std::size_t) {
      auto read = format.with_deserialiser(stored.output, [](vando::serde::Deserializer& d) {
        return vando::serde::Deserialize<vando::serde::ByteBuf>::deserialize(d);
      });
      if (!read) die("value JSON: " + read.error().to_string());
    });
    b.decode_envelope = micros_per_op(indexes.size(), [&](std::size_t) {
      auto read = decoder.read_schema({envelope, format});
      if (!read) die("envelope: " + read.error().to_string());
    });
    b.ours_get = run(get_loop(ours, indexes)) * per;
    b.encode_values = micros_per_op(indexes.size(), [&](std::size_t) {
      EncodedElement e = encoder.encode(s, o);
      sink += e.state.size() + e.output.size();
    });
    b.encode_envelopes = micros_per_op(indexes.size(), [&](std::size_t) {
      Bytes se = encoder.envelope(state), oe = encoder.envelope(output);
      sink += se.size() + oe.size();
    });
    rounds.push_back(b);
  }
  if (sink == 0) die("the breakdown read nothing");
  auto best = [&](double Breakdown::* field) {
    double v = rounds.front().*field;
    for (const Breakdown& b : rounds) v = std::min(v, b.*field);
    return v;
  };
  Breakdown b{};
  for (double Breakdown::* field :
       {&Breakdown::bare_select, &Breakdown::inline_select, &Breakdown::hop_only,
        &Breakdown::hop_select_copy, &Breakdown::decode_kept, &Breakdown::decode_value_json,
        &Breakdown::decode_envelope, &Breakdown::ours_get, &Breakdown::encode_values,
        &Breakdown::encode_envelopes}) {
    b.*field = best(field);
  }
  return b;
}

// The 1-minute load average of the machine, for reading the figures.
std::string load_text() {
  double load[1] = {0};
  if (getloadavg(load, 1) != 1) return "unknown";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", load[0]);
  return text;
}

std::string count_text(std::uint64_t n) {
  if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + " M";
  if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + " k";
  return std::to_string(n);
}

// A directory of the benchmark's own under `parent`; removed at the end, or when it dies.
fs::path make_dir(const fs::path& parent) {
  std::string dir_template = (parent / "stream_bench.XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    die("cannot make a temporary directory under " + parent.string());
  }
  g_dirs.push_back(dir_template);
  return g_dirs.back();
}

// What holds `path`: "tmpfs" or "not tmpfs".
const char* file_system_text(const fs::path& path) {
  struct statfs s{};
  if (statfs(path.c_str(), &s) != 0) return "unknown";
  return s.f_type == TMPFS_MAGIC ? "tmpfs" : "not tmpfs";
}

void print_push_get(const char* where, const fs::path& dir, const std::vector<PushGet>& pg,
                    bool gets) {
  std::printf("%s: %s (%s)\n", where, dir.c_str(), file_system_text(dir));
  std::printf("%-34s %9s %12s %12s %7s  %s\n", "operation (op/s, median of 9 rounds)", "elements",
              "bare", "ours", "ratio", "CPU us/op bare, ours, ratio");
  for (const PushGet& r : pg) {
    std::printf("%-34s %9s %12.0f %12.0f %7.2f  %8.1f %8.1f %6.2f\n", "push",
                count_text(r.elements).c_str(), r.push_bare, r.push_ours, r.push_ours / r.push_bare,
                r.push_cpu_bare, r.push_cpu_ours, r.push_cpu_ours / r.push_cpu_bare);
  }
  if (gets) {
    for (const PushGet& r : pg) {
      std::printf("%-34s %9s %12.0f %12.0f %7.2f  %8.1f %8.1f %6.2f\n",
                  "get, one coroutine, 2 threads", count_text(r.elements).c_str(), r.get_bare,
                  r.get_ours, r.get_ours / r.get_bare, r.get_cpu_bare, r.get_cpu_ours,
                  r.get_cpu_ours / r.get_cpu_bare);
    }
    for (const PushGet& r : pg) {
      std::printf("%-34s %9s %12.0f %12.0f %7.2f\n", "get, one coroutine, 1 thread",
                  count_text(r.elements).c_str(), r.get_bare, r.get_one, r.get_one / r.get_bare);
    }
    for (const PushGet& r : pg) {
      std::printf("%-34s %9s %12.0f %12.0f %7.2f\n", "get, 8 coroutines (vs bare serial)",
                  count_text(r.elements).c_str(), r.get_bare, r.get_pipe, r.get_pipe / r.get_bare);
    }
  }
  std::printf("%-34s %9s %12.2f %12.2f\n", "growth 1 k -> 100 k (rate ratio)", "push",
              pg[1].push_bare / pg[0].push_bare, pg[1].push_ours / pg[0].push_ours);
  if (gets) {
    std::printf("%-34s %9s %12.2f %12.2f\n", "", "get", pg[1].get_bare / pg[0].get_bare,
                pg[1].get_ours / pg[0].get_ours);
  }
  std::printf("\n");
}

}  // namespace

// stream_bench [TMPFS_DIR [DISK_DIR]]: pushes and gets are measured on files under TMPFS_DIR
// (default /dev/shm), where a push costs the processor alone; pushes again under DISK_DIR
// (default the system's temporary directory), where each waits for the disk, and len / seek.
int main(int argc, char** argv) {
  std::error_code no_tmp;
  fs::path tmp = fs::temp_directory_path(no_tmp);
  if (no_tmp) tmp = "/tmp";
  const fs::path mem_dir = make_dir(argc > 1 ? fs::path(argv[1]) : fs::path("/dev/shm"));
  const fs::path disk_dir = make_dir(argc > 2 ? fs::path(argv[2]) : tmp);
  Clock::time_point begun = Clock::now();

  AvroSchema state = state_schema();
  AvroSchema output = output_schema();
  Encoder encoder(state, output);
  EncodedElement sample = encoder.element(12345);
  std::printf("SQLite stream store vs bare sqlite3 %s, load average %s\n", sqlite3_libversion(),
              load_text().c_str());
  std::printf(
      "element 12345 as stored (pretty JSON): state %zu B, output %zu B; schema envelopes %zu B "
      "and %zu B\n\n",
      sample.state.size(), sample.output.size(), encoder.envelope(state).size(),
      encoder.envelope(output).size());

  std::vector<PushGet> pg = measure_push_get(mem_dir, {1000, 100000}, state, output, encoder, true);
  print_push_get("in memory", mem_dir, pg, true);
  std::vector<PushGet> disk =
      measure_push_get(disk_dir, {1000, 100000}, state, output, encoder, false);
  print_push_get("on disk", disk_dir, disk, false);
  for (const char* name : {"ours_1000.db", "bare_1000.db", "ours_100000.db", "bare_100000.db"}) {
    std::error_code removed;
    fs::remove(disk_dir / name, removed);
  }

  Breakdown b = measure_breakdown(mem_dir, state, output, encoder);
  std::printf(
      "\nbreakdown at 100 k elements (us per operation, one coroutine, best of 5 rounds)\n");
  std::printf("  %-58s %8.2f\n", "get: bare select, both BLOBs read", b.bare_select);
  std::printf("  %-58s %8.2f\n", "get: the store's select on the awaiting thread, value copied",
              b.inline_select);
  std::printf("  %-58s %8.2f\n", "get: decoding with the schema read before (every get)",
              b.decode_kept);
  std::printf("  %-58s %8.2f\n", "      of which the value's JSON into a byte string",
              b.decode_value_json);
  std::printf("  %-58s %8.2f\n", "get: OwnedStream::get", b.ours_get);
  std::printf("  %-58s %8.2f\n", "get: the rest (typed stream, coroutines, the result)",
              b.ours_get - b.inline_select - b.decode_kept);
  std::printf("  %-58s %8.2f\n", "get: reading a schema envelope (once per schema row)",
              b.decode_envelope);
  std::printf("  %-58s %8.2f\n", "get waiting for the worker: the hop alone (no-op command)",
              b.hop_only);
  std::printf("  %-58s %8.2f\n", "get waiting for the worker: hop + select + BLOBs copied",
              b.hop_select_copy);
  std::printf("  %-58s %8.2f\n", "push: encoding the two values (every push)", b.encode_values);
  std::printf("  %-58s %8.2f\n", "push: encoding the two schema envelopes (once per schema)",
              b.encode_envelopes);
  std::printf("  %-58s %8.2f\n", "push: bare transaction at 100 k (1 / bare rate)",
              1e6 / pg[1].push_bare);
  std::printf("  %-58s %8.2f\n", "push: OwnedStream::push at 100 k (1 / our rate)",
              1e6 / pg[1].push_ours);
  std::printf("  %-58s %8.2f\n", "push: CPU of the bare transaction at 100 k (all threads)",
              pg[1].push_cpu_bare);
  std::printf("  %-58s %8.2f\n", "push: CPU of OwnedStream::push at 100 k (all threads)",
              pg[1].push_cpu_ours);

  std::vector<LenSeek> ls;
  {
    fs::path path = disk_dir / "len.db";
    BareDb bare(path, encoder.envelope(state), encoder.envelope(output));
    for (std::uint64_t n : {10000ull, 100000ull, 1000000ull}) {
      ls.push_back(measure_len_seek(bare, path, n, state, output, encoder));
    }
  }
  std::error_code removed;
  fs::remove(disk_dir / "len.db", removed);
  std::printf("\n%-22s %9s %8s %12s %12s %12s %10s %12s\n", "len / seek (median, ms)", "elements",
              "file MB", "bare COUNT", "ours len", "ours seek", "len ns/el", "bare MAX(id)");
  for (const LenSeek& r : ls) {
    std::printf("%-22s %9s %8.0f %12.3f %12.3f %12.3f %10.1f %12.4f\n", "",
                count_text(r.elements).c_str(), r.file_mb, r.count_bare_ms, r.len_ms, r.seek_ms,
                r.len_ms * 1e6 / static_cast<double>(r.elements), r.max_id_bare_ms);
  }

  std::printf("\n%-52s %9s  %s\n", "the targets, in this run", "measured", "target");
  for (std::size_t k = 0; k < pg.size(); ++k) {
    std::string at = ", " + count_text(pg[k].elements);
    std::printf("  %-50s %9.2f  >= 0.85\n", ("get vs bare select, 1 thread" + at).c_str(),
                pg[k].get_one / pg[k].get_bare);
    std::printf("  %-50s %9.2f  >= 0.85\n", ("get vs bare select, 2 threads" + at).c_str(),
                pg[k].get_ours / pg[k].get_bare);
  }
  for (const PushGet& r : pg) {
    std::printf("  %-50s %9.2f  <= 1.5\n",
                ("push CPU vs bare, tmpfs, " + count_text(r.elements)).c_str(),
                r.push_cpu_ours / r.push_cpu_bare);
  }
  for (const PushGet& r : disk) {
    std::printf("  %-50s %9.2f  >= 0.95\n",
                ("push rate vs bare, disk, " + count_text(r.elements)).c_str(),
                r.push_ours / r.push_bare);
  }

  std::error_code ignored;
  for (const fs::path& dir : g_dirs) fs::remove_all(dir, ignored);
  std::printf("\ntotal run time %.1f s; load average %s (the figures are noisy when it is high)\n",
              seconds_since(begun), load_text().c_str());
  return 0;
}
