// The SQLite stream store shared between processes: two writer processes pushing into one file
// at once, and a writer killed with SIGKILL at random moments. Afterwards the file must be a
// sound database whose elements are all whole: ids without gaps, schema ids that name existing
// rows, every element decodable through a read-only stream, each writer's elements complete and
// in order, and the state and output of every element written by the same push. Also: what
// readers see between a writer's death in the middle of a commit and the next writer.
//
// The writers are separate runs of the stream_pusher program (see stream_pusher.cc for the
// records it writes).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pusher_schemas.h"
#include "stream_test_support.h"
#include "vando/async/block_on.h"
#include "vando/avro/parser.h"
#include "vando/avro/value.h"
#include "vando/format/binary_format.h"
#include "vando/schema/avro_schema.h"
#include "vando/sqlite/file_system.h"
#include "vando/storage/avro_decoder.h"
#include "vando/storage/dynamic_provider.h"
#include "vando/storage/typed_stream.h"

extern char** environ;

namespace vando {
namespace {

using avro::AvroValue;
using format::AnyBinaryFormat;
using format::Bytes;
using schema::AvroSchema;
using sqlite::FileSystem;
using storage::DynamicStorageProvider;
using test::error_text;
using test::kOutputSchemaA;
using test::kOutputSchemaB;
using test::kStateSchema;
using test::run;
using test::schema;

constexpr const char* kPusher = VANDO_STREAM_PUSHER;

// How long a writer that should end by itself may take before the test gives up on it.
constexpr std::chrono::seconds kExitDeadline{20};

// The store of the writers: JSON, pretty, for values and schemas.
DynamicStorageProvider provider_of(const std::filesystem::path& path) {
  return DynamicStorageProvider::of(
      FileSystem(path, AnyBinaryFormat::json(true), AnyBinaryFormat::json(true)));
}

// "exited with status N" / "killed by signal N".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// A read-write connection for checking the file behind the store's back.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs `sql` and calls `row(stmt)` for each row; false (with a test failure) on an error.
  template <class F>
  bool each_row(const char* sql, F row) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return false;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return false;
    }
    return true;
  }

  // The first column of every row, as text, joined with "\n".
  std::string text(const char* sql) {
    std::string out;
    each_row(sql, [&](sqlite3_stmt* stmt) {
      if (!out.empty()) out += "\n";
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
    });
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

Bytes blob(sqlite3_stmt* stmt, int column) {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
  return data ? Bytes(data, data + sqlite3_column_bytes(stmt, column)) : Bytes();
}

struct DataRow {
  std::int64_t id;
  Bytes state;
  std::int64_t state_schema;
  std::int64_t output_schema;
};

struct SchemaRow {
  std::int64_t id;
  Bytes schema;
};

// A stored (value, schema) pair decoded with the stored schema as the reader's.
Result<storage::DeserialisedValueAndSchema> decode_stored(const Bytes& value,
                                                          const Bytes& schema_bytes) {
  const AnyBinaryFormat json = AnyBinaryFormat::json(true);
  const storage::AvroDecoder decoder;
  Result<schema::AnyRecord> decoded =
      json.with_deserialiser(value, [&](serde::Deserializer& v) -> Result<schema::AnyRecord> {
        return json.with_deserialiser(schema_bytes,
                                      [&](serde::Deserializer& s) -> Result<schema::AnyRecord> {
                                        return decoder.deserialise_value_and_schema(v, s);
                                      });
      });
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return storage::DeserialisedValueAndSchema::downcast(std::move(*decoded));
}

// Field `name` of a record as a long; nothing when it is missing or not a long.
std::optional<std::int64_t> long_field(const AvroValue& record, std::string_view name) {
  const AvroValue* v = record.field(name);
  return v ? v->as_long() : std::nullopt;
}

// What a sound file holds, as far as the tests need it.
struct StoreSummary {
  std::uint64_t elements = 0;
  // Writer -> number of its elements.
  std::map<std::int64_t, std::uint64_t> per_writer;
};

// Checks everything a sound file of stream_pusher elements promises, with `every_of` giving
// each writer's schema period. Reads first through a fresh read-only stream, then the file
// directly. Failures are reported as test failures; the first bad element ends the check.
StoreSummary check_store(const std::filesystem::path& path,
                         const std::map<std::int64_t, std::uint64_t>& every_of) {
  StoreSummary summary;
  const AvroSchema output_a = schema(kOutputSchemaA);
  const AvroSchema output_b = schema(kOutputSchemaB);

  // 1. The outputs, through a read-only stream that reads with schema A: elements stored under
  // B resolve to A. The stored schema of each element is read with the stored schema itself.
  struct Output {
    std::int64_t writer, seq;
    bool under_b;
  };
  std::vector<Output> outputs;
  {
    auto provided = run(provider_of(path).try_provide_stream<AvroValue>(output_a));
    if (!provided) {
      ADD_FAILURE() << "read-only stream: " << provided.error().to_string();
      return summary;
    }
    if (!*provided) {
      ADD_FAILURE() << "read-only stream: the provider answered nothing";
      return summary;
    }
    const storage::Stream<AvroValue>& stream = **provided;
    Result<std::uint64_t> len = run(stream.len());
    if (!len) {
      ADD_FAILURE() << "len: " << len.error().to_string();
      return summary;
    }
    summary.elements = *len;
    const storage::AvroDecoder own_schema;
    for (std::uint64_t i = 0; i < *len; ++i) {
      SCOPED_TRACE("element " + std::to_string(i));
      Result<std::optional<AvroValue>> next = run(stream.next());
      if (!next || !*next) {
        ADD_FAILURE() << "next: " << (next ? std::string("nothing") : next.error().to_string());
        return summary;
      }
      Result<storage::MaybeRecord> raw = run(stream.inner().get(i, own_schema));
      if (!raw || !*raw) {
        ADD_FAILURE() << "get: " << (raw ? std::string("nothing") : raw.error().to_string());
        return summary;
      }
      storage::DeserialisedValueAndSchema stored =
          storage::DeserialisedValueAndSchema::downcast(std::move(**raw));
      const bool under_a = *stored.schema == output_a;
      const bool under_b = *stored.schema == output_b;
      std::optional<std::int64_t> writer = long_field(**next, "writer");
      std::optional<std::int64_t> seq = long_field(**next, "seq");
      const AvroValue* tag = stored.value.field("tag");
      if (!writer || !seq || (!under_a && !under_b) || (under_b != (tag != nullptr)) ||
          (tag && tag->as_string() && *tag->as_string() != "B") ||
          long_field(stored.value, "seq") != seq) {
        ADD_FAILURE() << "unexpected output " << (*next)->debug_string() << " stored as "
                      << stored.value.debug_string();
        return summary;
      }
      outputs.push_back({*writer, *seq, under_b});
    }
    Result<std::optional<AvroValue>> past_end = run(stream.next());
    EXPECT_TRUE(past_end && !*past_end) << "next past the end: " << error_text(past_end);
    EXPECT_EQ(run(stream.index()), *len);
  }

  // 2. The file itself.
  RawDb db(path);
  EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.text("PRAGMA foreign_key_check"), "") << "rows whose schema id names no row";

  std::vector<DataRow> rows;
  db.each_row("SELECT id, state, state_schema, output_schema FROM data ORDER BY id",
              [&](sqlite3_stmt* s) {
                rows.push_back({sqlite3_column_int64(s, 0), blob(s, 1), sqlite3_column_int64(s, 2),
                                sqlite3_column_int64(s, 3)});
              });
  std::map<std::string, std::vector<SchemaRow>> schema_tables;
  for (const char* table : {"state_schemata", "output_schemata"}) {
    std::string sql = std::string("SELECT id, schema FROM ") + table + " ORDER BY id";
    db.each_row(sql.c_str(), [&](sqlite3_stmt* s) {
      schema_tables[table].push_back({sqlite3_column_int64(s, 0), blob(s, 1)});
    });
  }
  const std::vector<SchemaRow>& state_schemas = schema_tables["state_schemata"];

  EXPECT_EQ(rows.size(), summary.elements) << "rows in data against the stream's len";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id != static_cast<std::int64_t>(i) + 1) {
      ADD_FAILURE() << "data ids are not 1..n: row " << i << " has id " << rows[i].id;
      return summary;
    }
  }
  // One state schema throughout, stored once; a schema row is never a copy of the row before.
  if (!rows.empty()) {
    EXPECT_EQ(state_schemas.size(), 1u);
  }
  for (const auto& [table, table_rows] : schema_tables) {
    for (std::size_t i = 0; i < table_rows.size(); ++i) {
      EXPECT_EQ(table_rows[i].id, static_cast<std::int64_t>(i) + 1) << table;
      if (i > 0 && table_rows[i].schema == table_rows[i - 1].schema) {
        ADD_FAILURE() << table << ": rows " << i << " and " << i + 1 << " are equal";
      }
    }
  }

  // 3. Every element: its state decodes and was written by the same push as its output, the
  // output's schema follows its writer's period, and each writer's sequence numbers run
  // 0, 1, 2, ... in element order.
  for (std::size_t i = 0; i < rows.size() && i < outputs.size(); ++i) {
    SCOPED_TRACE("element " + std::to_string(i));
    const DataRow& row = rows[i];
    const Output& out = outputs[i];
    if (row.state_schema < 1 ||
        row.state_schema > static_cast<std::int64_t>(state_schemas.size())) {
      ADD_FAILURE() << "state schema id " << row.state_schema << " names no row";
      return summary;
    }
    Result<storage::DeserialisedValueAndSchema> state =
        decode_stored(row.state, state_schemas[row.state_schema - 1].schema);
    if (!state) {
      ADD_FAILURE() << "state: " << state.error().to_string();
      return summary;
    }
    if (long_field(state->value, "writer") != out.writer ||
        long_field(state->value, "seq") != out.seq) {
      ADD_FAILURE() << "state " << state->value.debug_string() << " does not belong to output "
                    << out.writer << "/" << out.seq;
      return summary;
    }
    auto every = every_of.find(out.writer);
    if (every == every_of.end()) {
      ADD_FAILURE() << "unknown writer " << out.writer;
      return summary;
    }
    std::uint64_t& count = summary.per_writer[out.writer];
    if (out.seq != static_cast<std::int64_t>(count)) {
      ADD_FAILURE() << "writer " << out.writer << ": seq " << out.seq << " where " << count
                    << " was due";
      return summary;
    }
    ++count;
    const bool due_b = (static_cast<std::uint64_t>(out.seq) / every->second) % 2 == 1;
    if (out.under_b != due_b) {
      ADD_FAILURE() << "writer " << out.writer << " seq " << out.seq << " stored under "
                    << (out.under_b ? "B" : "A");
      return summary;
    }
  }
  return summary;
}

// Where the test files go: TMPDIR when it is set, else /dev/shm when it can be written, else the
// system's temporary directory. On a disk every push waits for fsync (milliseconds), and SQLite's
// busy waiting (sleep and retry) is not fair: under a stream of pushes from one writer the other
// can be shut out beyond the 5000 ms busy timeout, and its push then fails with "database is
// locked". A memory-backed file keeps pushes short enough for that never to happen here; the
// locking and the crash recovery are the same as on a disk.
std::filesystem::path scratch_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  if ((tmpdir == nullptr || *tmpdir == '\0') && access("/dev/shm", W_OK | X_OK) == 0) {
    return "/dev/shm";
  }
  return std::filesystem::temp_directory_path();
}

// Whether the rollback journal beside `db` is hot: present and begun with a non-zero byte, which
// SQLite writes when a commit starts overwriting the database. A writer that died after that
// left a transaction that must be rolled back before anyone reads the file.
bool has_hot_journal(const std::filesystem::path& db) {
  std::FILE* f = std::fopen((db.string() + "-journal").c_str(), "rb");
  if (f == nullptr) return false;
  const int first = std::fgetc(f);
  std::fclose(f);
  return first != EOF && first != 0;
}

class StreamProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (scratch_root() / "vando-proc-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    dir_ = templ;
    path_ = dir_ / "stream.sqlite3";
  }

  void TearDown() override {
    // A child still running here belongs to a test that failed half-way.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    children_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Starts stream_pusher on the test's file; -1 (with a test failure) when it cannot start.
  pid_t spawn_pusher(std::int64_t writer, std::uint64_t count, std::uint64_t every) {
    std::vector<std::string> args = {kPusher, path_.string(), std::to_string(writer),
                                     std::to_string(count), std::to_string(every)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kPusher, nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << kPusher << ": " << std::strerror(rc);
      return -1;
    }
    children_.push_back(pid);
    return pid;
  }

  // Waits for `pid` to end and returns its wait status; nothing (the child stays for TearDown)
  // when it has not ended by `deadline`.
  std::optional<int> reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        std::erase(children_, pid);
        return status;
      }
      if (done < 0 && errno != EINTR) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Starts a writer that pushes until killed, kills it with SIGKILL after `delay` and reaps it.
  // False (with a test failure) when it ended otherwise.
  bool push_until_killed(std::int64_t writer, std::uint64_t every,
                         std::chrono::microseconds delay) {
    pid_t pid = spawn_pusher(writer, 0, every);
    if (pid <= 0) return false;
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    std::optional<int> status = reap(pid, std::chrono::steady_clock::now() + kExitDeadline);
    if (!status) {
      ADD_FAILURE() << "writer " << writer << " survived SIGKILL";
      return false;
    }
    if (!WIFSIGNALED(*status) || WTERMSIG(*status) != SIGKILL) {
      ADD_FAILURE() << "writer " << writer << " " << describe_status(*status);
      return false;
    }
    return true;
  }

  // How long a writer takes from its start to its first push done (its run of one push, as
  // writer `writer`): kill delays are spread around it, so that kills land on pushes also
  // where starting a process is slow (a loaded machine, a sanitizer build).
  std::chrono::microseconds time_to_first_push(std::int64_t writer, std::uint64_t every) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn_pusher(writer, 1, every);
    if (pid <= 0) return std::chrono::microseconds(0);
    std::optional<int> status = reap(pid, start + kExitDeadline);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::vector<pid_t> children_;
};

TEST_F(StreamProcessTest, TwoWritersAtOnceKeepEveryElementWholeAndInOrder) {
  constexpr std::uint64_t kPushes = 500;
  // Different periods, so that the two writers keep changing the output schema under each
  // other.
  const std::map<std::int64_t, std::uint64_t> every_of = {{1, 3}, {2, 5}};
  pid_t first = spawn_pusher(1, kPushes, every_of.at(1));
  pid_t second = spawn_pusher(2, kPushes, every_of.at(2));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  const auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
  for (pid_t pid : {first, second}) {
    std::optional<int> status = reap(pid, deadline);
    ASSERT_TRUE(status) << "writer " << pid << " still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "writer " << pid << " " << describe_status(*status);
  }

  StoreSummary summary = check_store(path_, every_of);
  EXPECT_EQ(summary.elements, 2 * kPushes);
  EXPECT_EQ(summary.per_writer,
            (std::map<std::int64_t, std::uint64_t>{{1, kPushes}, {2, kPushes}}));
}

TEST_F(StreamProcessTest, WriterKilledAtRandomMomentsLeavesOnlyWholeElements) {
  constexpr int kKills = 50;
  constexpr std::uint64_t kEvery = 2;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // Each run of the writer has its own writer number, so that each run's sequence numbers must
  // be complete on their own.
  std::map<std::int64_t, std::uint64_t> every_of = {{99, kEvery}};
  const auto startup = time_to_first_push(99, kEvery).count();
  std::uniform_int_distribution<long> delay_us(startup / 2, startup + 30'000);
  for (int k = 0; k < kKills; ++k) {
    every_of[100 + k] = kEvery;
    ASSERT_TRUE(push_until_killed(100 + k, kEvery, std::chrono::microseconds(delay_us(rng))));
  }

  // The service starts again: its owned stream opens the file, rolling back a commit that the
  // last kill may have cut short.
  const AvroSchema state_schema = schema(kStateSchema);
  const AvroSchema output_a = schema(kOutputSchemaA);
  auto provided = run(
      provider_of(path_).try_provide_owned_stream<AvroValue, AvroValue>(state_schema, output_a));
  ASSERT_TRUE(provided) << provided.error().to_string();
  ASSERT_TRUE(*provided);
  const storage::OwnedStream<AvroValue, AvroValue>& stream = **provided;
  EXPECT_FALSE(has_hot_journal(path_));

  StoreSummary summary = check_store(path_, every_of);
  ASSERT_FALSE(HasFailure());
  // The writers got far enough to push: otherwise this test proved nothing.
  ASSERT_GT(summary.elements, 0u);
  Result<std::uint64_t> len = run(stream.len());
  ASSERT_TRUE(len) << len.error().to_string();
  EXPECT_EQ(*len, summary.elements);

  // It continues the stream.
  const std::int64_t writer = 1000;
  const AvroValue state =
      AvroValue::record({{"writer", AvroValue::long_(writer)}, {"seq", AvroValue::long_(0)}});
  const AvroValue output = state;
  Result<void> pushed = run(stream.push(state, output));
  ASSERT_TRUE(pushed) << pushed.error().to_string();
  len = run(stream.len());
  ASSERT_TRUE(len) << len.error().to_string();
  EXPECT_EQ(*len, summary.elements + 1);
  Result<std::optional<AvroValue>> last = run(stream.get(summary.elements));
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(*last, std::optional<AvroValue>(output));
  Result<std::optional<AvroValue>> latest = run(stream.get_latest_state());
  ASSERT_TRUE(latest) << latest.error().to_string();
  EXPECT_EQ(*latest, std::optional<AvroValue>(state));
}

// Read-only streams open the file with read-only flags, and SQLite cannot roll back a commit
// cut short through such a connection: until a read-write connection (an owned stream) opens the
// file, a new read-only stream cannot be made and one made before fails on every read. After
// that, readers see the file as it was before the cut commit.
TEST_F(StreamProcessTest, AfterAWriterDiesMidCommitReadersWaitForAWriterToRecoverTheFile) {
  constexpr std::uint64_t kEvery = 2;
  std::map<std::int64_t, std::uint64_t> every_of = {{1, kEvery}};
  pid_t first = spawn_pusher(1, 10, kEvery);
  ASSERT_GT(first, 0);
  std::optional<int> status = reap(first, std::chrono::steady_clock::now() + kExitDeadline);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << (status ? describe_status(*status) : "still running");
  auto open_reader = run(provider_of(path_).try_provide_any_stream());
  ASSERT_TRUE(open_reader) << open_reader.error().to_string();
  const storage::AnyStream& reader = **open_reader;

  // Kill writers until one dies between the start and the end of a commit.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const auto startup = time_to_first_push(99, kEvery).count();
  every_of[99] = kEvery;
  std::uniform_int_distribution<long> delay_us(startup / 2, startup + 30'000);
  bool hot = false;
  // A kill lands inside a commit only by chance (often a third of the time, far less on a busy
  // machine); the test tries for a bounded time and is skipped when luck stays away.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (int k = 0; k < 400 && !hot && std::chrono::steady_clock::now() < give_up; ++k) {
    every_of[100 + k] = kEvery;
    ASSERT_TRUE(push_until_killed(100 + k, kEvery, std::chrono::microseconds(delay_us(rng))));
    hot = has_hot_journal(path_);
  }
  if (!hot) GTEST_SKIP() << "no writer was killed in the middle of a commit";

  const std::string kReadOnlyRollback = "attempt to write a readonly database";
  auto fresh = run(provider_of(path_).try_provide_any_stream());
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().to_string(),
            "provider error: couldn't create SQLite client: " + kReadOnlyRollback);
  Result<std::uint64_t> len = run(reader.len());
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().to_string(), "transaction failed: " + kReadOnlyRollback);
  const storage::AvroDecoder decoder;
  Result<storage::MaybeRecord> got = run(reader.get(0, decoder));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), kReadOnlyRollback);
  EXPECT_TRUE(has_hot_journal(path_)) << "a reader changed the file";

  auto writer = run(provider_of(path_).try_provide_owned_any_stream());
  ASSERT_TRUE(writer) << writer.error().to_string();
  EXPECT_FALSE(has_hot_journal(path_));
  len = run(reader.len());
  ASSERT_TRUE(len) << len.error().to_string();
  StoreSummary summary = check_store(path_, every_of);
  EXPECT_EQ(summary.elements, *len);
  EXPECT_EQ(summary.per_writer[1], 10u);
}

}  // namespace
}  // namespace vando
