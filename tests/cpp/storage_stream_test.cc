// The stream contract on every store that keeps elements (in memory, SQLite files in each
// format pairing), the built-in providers, the provider registry and descriptions, and the
// SQLite store's own behaviour on real files: layout, sharing of schema rows, bad files and
// bad cells.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "hex.h"
#include "raw_connection.h"
#include "stream_test_support.h"
#include "temp_dir.h"
#include "vando/avro/parser.h"
#include "vando/error/basic_error.h"
#include "vando/format/binary_format.h"
#include "vando/providers/storage_providers.h"
#include "vando/serde/impls.h"
#include "vando/sqlite/file_stream.h"
#include "vando/sqlite/file_system.h"
#include "vando/storage/avro_decoder.h"
#include "vando/storage/builtin_providers.h"
#include "vando/storage/dynamic_provider.h"
#include "vando/storage/service_storage.h"

namespace vando {
namespace {

using avro::AvroValue;
using format::AnyBinaryFormat;
using format::Bytes;
using schema::AvroSchema;
using sqlite::FileSystem;
using storage::DynamicStorageProvider;
using Owned = storage::OwnedStream<AvroValue, AvroValue>;
using test::error_text;
using test::Raw;
using test::run;
using test::schema;
using test::TempDir;

// The schema is parsed on the first call and the same object is handed out by reference after
// that, so every caller gets one stable address for the whole run.
const AvroSchema& state_schema() {
  static const AvroSchema s =
      schema(R"({"type":"record","name":"State","fields":[{"name":"count","type":"long"}]})");
  return s;
}
// Tests tell the output schemas apart by address as well as by value: a case holds `&output_a()`
// and later asks `o == &output_a()`. That works because the static is one object; returning a copy
// here would break those comparisons.
const AvroSchema& output_a() {
  static const AvroSchema s =
      schema(R"({"type":"record","name":"Out","fields":[{"name":"n","type":"long"}]})");
  return s;
}
// The same record name and first field as output_a(), plus `tag` with a default. The default is
// what lets an element written under output_a() be read under this schema: {n: 7} resolves to {n:
// 7, tag: ""}.
const AvroSchema& output_b() {
  static const AvroSchema s =
      schema(R"({"type":"record","name":"Out","fields":[{"name":"n","type":"long"},)"
             R"({"name":"tag","type":"string","default":""}]})");
  return s;
}

// state(n) and out(n) fit state_schema() and output_a() only. A value for output_b() needs `tag`
// as well, so tests that push under it build the record by hand.
AvroValue state(std::int64_t n) { return AvroValue::record({{"count", AvroValue::long_(n)}}); }
AvroValue out(std::int64_t n) { return AvroValue::record({{"n", AvroValue::long_(n)}}); }

// ---------------------------------------------------------------------------------------------
// The contract, on every store that keeps elements.

struct Store {
  // Becomes the suffix of the generated test names, so it has to be unique among the stores and
  // made of letters, digits and underscores, as GoogleTest requires.
  std::string name;
  // Builds the provider on the directory of the running test. A file store puts its database
  // there, so no two tests share a file; the in-memory one ignores the argument.
  std::function<DynamicStorageProvider(const TempDir&)> provider;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it the struct would be shown as a dump of its bytes.
void PrintTo(const Store& s, std::ostream* os) { *os << s.name; }

// Every TEST_P below runs once per Store in the instantiation, each time on a freshly built
// fixture, so a test starts with an empty stream whatever ran before it.
class StreamContract : public ::testing::TestWithParam<Store> {
 protected:
  // There are two layers to unwrap: the Result, which says whether the provider failed, and the
  // optional inside it, which is empty for a provider that has no streams. The checks are EXPECT
  // because GoogleTest's ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  Owned owned() {
    auto stream =
        run(provider_.try_provide_owned_stream<AvroValue, AvroValue>(state_schema(), output_a()));
    EXPECT_TRUE(stream) << error_text(stream);
    EXPECT_TRUE(*stream);
    return std::move(**stream);
  }
  // State and output carry the same number, so after push(s, 2) the test can expect out(2) from a
  // read and state(2) from get_latest_state().
  void push(const Owned& s, std::int64_t n) {
    Result<void> r = run(s.push(state(n), out(n)));
    EXPECT_TRUE(r) << error_text(r);
  }

  // Must stay declared before provider_: members are initialised in declaration order and
  // provider_'s initialiser uses dir_. Destruction runs the other way round, so the provider goes
  // before its directory does.
  TempDir dir_;
  DynamicStorageProvider provider_ = GetParam().provider(dir_);
};

// Reads on an empty stream succeed with no value; only a seek beyond the end is an error. The
// position equal to the length is a valid one, so with length 0 the range is [0, 0]: seek(0)
// works, while seek(1) fails and leaves the cursor at 0.
TEST_P(StreamContract, EmptyStream) {
  Owned s = owned();
  EXPECT_EQ(run(s.index()), 0u);
  EXPECT_EQ(*run(s.len()), 0u);
  EXPECT_EQ(*run(s.get(0)), std::nullopt);
  EXPECT_EQ(*run(s.next()), std::nullopt);
  EXPECT_EQ(*run(s.get_latest_state()), std::nullopt);
  EXPECT_TRUE(run(s.seek(0)));
  auto beyond = run(s.seek(1));
  EXPECT_EQ(error_text(beyond), "index out-of-range: must be in [0, 0]");
  EXPECT_EQ(run(s.index()), 0u);
}

// With three elements the cursor ends at 3 and stays there when next() finds nothing. After
// seek(1), next() answers out(1) and moves to 2; the refused seek(4) leaves it at 2; seek(3), the
// length itself, is allowed and puts it at the end again.
TEST_P(StreamContract, CursorMovesOnlyOnSuccessfulNextAndValidSeek) {
  Owned s = owned();
  for (int i = 0; i < 3; ++i) push(s, i);
  EXPECT_EQ(*run(s.len()), 3u);
  for (int i = 0; i < 3; ++i) {
    auto r = run(s.next());
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, out(i));
  }
  EXPECT_EQ(run(s.index()), 3u);
  EXPECT_EQ(*run(s.next()), std::nullopt);
  EXPECT_EQ(run(s.index()), 3u);
  // get() takes an absolute index and neither uses nor moves the cursor, which is why index() is
  // still 3 after both reads. An index past the end is an empty answer, not an error.
  EXPECT_EQ(*run(s.get(1)), out(1));
  EXPECT_EQ(*run(s.get(3)), std::nullopt);
  EXPECT_EQ(run(s.index()), 3u);

  EXPECT_TRUE(run(s.seek(1)));
  EXPECT_EQ(*run(s.next()), out(1));
  EXPECT_EQ(error_text(run(s.seek(4))), "index out-of-range: must be in [0, 3]");
  EXPECT_EQ(run(s.index()), 2u);
  EXPECT_TRUE(run(s.seek(3)));
  EXPECT_EQ(*run(s.next()), std::nullopt);
  EXPECT_EQ(run(s.index()), 3u);

  EXPECT_EQ(*run(s.get_latest_state()), state(2));
}

TEST_P(StreamContract, FailedPushLeavesTheStreamUnchanged) {
  Owned s = owned();
  push(s, 1);
  // The output does not fit its schema: nothing of the element is stored.
  Result<void> r = run(s.push(state(2), AvroValue::string("not a record")));
  EXPECT_FALSE(r);
  EXPECT_EQ(*run(s.len()), 1u);
  EXPECT_EQ(*run(s.get_latest_state()), state(1));
  // The next good push must land directly behind the first, at index 1. A failed push that had
  // used up a position would show here as a gap, even if len() looked right.
  push(s, 3);
  EXPECT_EQ(*run(s.get(1)), out(3));
}

AnyBinaryFormat json_pretty() { return AnyBinaryFormat::json(true); }

// The last argument turns Store::name into the test name, so a failure reads as the store's name
// instead of a parameter number. The two file stores may use the same file name because each test
// has a directory of its own.
INSTANTIATE_TEST_SUITE_P(
    Stores, StreamContract,
    ::testing::Values(
        Store{"InMem", [](const TempDir&) { return DynamicStorageProvider::of(storage::InMem{}); }},
        Store{"FileSystemJson",
              [](const TempDir& d) {
                return DynamicStorageProvider::of(
                    FileSystem(d / "s.sqlite3", json_pretty(), json_pretty()));
              }},
        Store{"FileSystemBinary",
              [](const TempDir& d) {
                // Schemas need a self-describing format: their declarations are read as trees.
                return DynamicStorageProvider::of(FileSystem(
                    d / "s.sqlite3", AnyBinaryFormat::serde(false), AnyBinaryFormat::json(false)));
              }}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Sharing of consecutive schemas.

TEST(InMemStream, SharesOnlyConsecutiveRepeatsOfASchemaAndReadsEachElementUnderItsOwn) {
  // `schema_trees` is the number of output schemas the stream ends up holding, and `indices`
  // gives, for each element in order, the position of its schema in that list.
  struct Case {
    std::vector<const AvroSchema*> outputs;
    std::size_t schema_trees;
    std::vector<std::size_t> indices;
  };
  // Three pushes under A share one entry. A, B, A makes three: the last A is compared with the
  // schema just before it, which is B, so it is stored again at index 2 rather than pointed back
  // to index 0.
  for (const Case& c : {Case{{&output_a(), &output_a(), &output_a()}, 1, {0, 0, 0}},
                        Case{{&output_a(), &output_b(), &output_a()}, 3, {0, 1, 2}}}) {
    storage::InMemStream s;
    for (const AvroSchema* o : c.outputs) {
      // The value has to match the schema it is pushed under, so the record for output_b() carries
      // `tag` too. Both have n = 1, which leaves the schema as the thing that differs between
      // elements.
      const AvroValue v =
          o == &output_a()
              ? out(1)
              : AvroValue::record({{"n", AvroValue::long_(1)}, {"tag", AvroValue::string("")}});
      // The wrappers are named locals so that they live until run() returns; the SerRef arguments
      // made from them are used during the push.
      schema::RecordWithSchema<AvroValue> sv{state(1), state_schema()};
      schema::RecordWithSchema<AvroValue> ov{v, *o};
      schema::AvroSchemaEnvelope se{state_schema()}, oe{*o};
      ASSERT_TRUE(
          run(s.push(serde::SerRef(sv), serde::SerRef(se), serde::SerRef(ov), serde::SerRef(oe))));
    }
    // Read straight from the stream's internals, which is fine here because each push has been run
    // to its end and nothing else uses `s`.
    const storage::InMemStreamInner& inner = s.unsynchronised_inner();
    // The state is pushed under the same schema each time, so its list stays at one entry in both
    // cases and every element refers to index 0, however often the output schema changes.
    EXPECT_EQ(inner.state_schemas.size(), 1u);
    EXPECT_EQ(inner.output_schemas.size(), c.schema_trees);
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
      EXPECT_EQ(inner.entries[i].output_schema, c.indices[i]);
      EXPECT_EQ(inner.entries[i].state_schema, 0u);
    }
    // Read back, forwards and backwards: each element comes with the schema it was stored
    // under, however the reads before it went, and the latest state with the state's schema
    // (which has the same index in its own list as the first output schema in its).
    storage::AvroDecoder as_stored;
    // The order goes forwards, back, and then jumps from 0 to 2. In the A, B, A case neighbouring
    // steps switch schema, and the final jump goes between two equal schemas held at different
    // indices, so an answer left over from the previous read would show.
    for (std::size_t i : {0u, 1u, 2u, 1u, 0u, 2u}) {
      auto got = run(s.get(i, as_stored));
      ASSERT_TRUE(got && *got) << i;
      // The stream returns the decoder's result with its type erased, and downcast recovers it. As
      // `as_stored` was built without an expected schema, the pair holds the schema the element
      // was stored under instead of one to resolve against.
      auto pair = storage::DeserialisedValueAndSchema::downcast(std::move(**got));
      EXPECT_EQ(*pair.schema, *c.outputs[i]) << i;
      EXPECT_EQ(pair.value.field("n")->as_long(), 1) << i;
    }
    auto latest = run(s.get_latest_state(as_stored));
    ASSERT_TRUE(latest && *latest);
    auto state_pair = storage::DeserialisedValueAndSchema::downcast(std::move(**latest));
    EXPECT_EQ(*state_pair.schema, state_schema());
    EXPECT_EQ(state_pair.value.field("count")->as_long(), 1);
  }
}

TEST(FileStream, StoresAConsecutivelyRepeatedSchemaOnce) {
  struct Case {
    std::vector<const AvroSchema*> outputs;
    std::vector<std::string> output_schema_ids;  // of the data rows
    std::size_t output_schema_rows;
  };
  // The ids are text because Raw::rows returns each row as a string. A, B, A gives rows 1, 2 and
  // 3, the same rule as for the in-memory stream: a schema is compared with the latest one only.
  for (const Case& c : {Case{{&output_a(), &output_a(), &output_a()}, {"1", "1", "1"}, 1},
                        Case{{&output_a(), &output_b(), &output_a()}, {"1", "2", "3"}, 3}}) {
    TempDir dir;
    FileSystem fs(dir / "s.sqlite3", json_pretty(), json_pretty());
    auto provider = DynamicStorageProvider::of(fs);
    for (const AvroSchema* o : c.outputs) {
      // Each push through its own stream: a new connection continues the same rows.
      auto s = run(provider.try_provide_owned_stream<AvroValue, AvroValue>(state_schema(), *o));
      ASSERT_TRUE(s && *s);
      const AvroValue v =
          o == &output_a()
              ? out(1)
              : AvroValue::record({{"n", AvroValue::long_(1)}, {"tag", AvroValue::string("")}});
      ASSERT_TRUE(run((*s)->push(state(1), v)));
    }
    Raw raw(fs.path);
    EXPECT_EQ(raw.rows("SELECT output_schema FROM data ORDER BY id"), c.output_schema_ids);
    // One state row after three separate streams: a repeat is recognised from what the file holds,
    // not just from what a stream remembers of its own pushes.
    EXPECT_EQ(raw.rows("SELECT id FROM state_schemata"), std::vector<std::string>{"1"});
    EXPECT_EQ(raw.rows("SELECT COUNT(*) FROM output_schemata"),
              std::vector<std::string>{std::to_string(c.output_schema_rows)});
    EXPECT_EQ(raw.rows("SELECT state_schema FROM data"), std::vector<std::string>(3, "1"));
    // Read back on one connection, forwards and backwards: each element comes with the schema
    // it was stored under, however the reads before it went.
    auto reader = run(fs.try_provide_stream());
    ASSERT_TRUE(reader && *reader);
    storage::AvroDecoder as_stored;
    for (std::size_t i : {0u, 1u, 2u, 1u, 0u, 2u}) {
      auto got = run((*reader)->get(i, as_stored));
      ASSERT_TRUE(got && *got) << i;
      auto pair = storage::DeserialisedValueAndSchema::downcast(std::move(**got));
      EXPECT_EQ(*pair.schema, *c.outputs[i]) << i;
      EXPECT_EQ(pair.value.field("n")->as_long(), 1) << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The SQLite store on real files.

class FileStore : public ::testing::Test {
 protected:
  // Declared before fs_, whose initialiser takes its path from it. Constructing fs_ creates no
  // tables, and several tests rely on that by first making tables of their own at fs_.path.
  TempDir dir_;
  FileSystem fs_{dir_ / "s.sqlite3", json_pretty(), json_pretty()};

  // Always opens with state_schema() and output_a(). Tests that need a writer with other schemas
  // go to the provider themselves.
  Owned owned(const FileSystem& fs) {
    auto s = run(DynamicStorageProvider::of(fs).try_provide_owned_stream<AvroValue, AvroValue>(
        state_schema(), output_a()));
    EXPECT_TRUE(s) << error_text(s);
    return std::move(**s);
  }
  // Answers the untyped stream, so each read has to be given a decoder. Null stands for a failed
  // open; callers assert on it, since this function returns a value and cannot use ASSERT itself.
  storage::AnyStreamPtr read_only(const FileSystem& fs) {
    auto s = run(fs.try_provide_stream());
    EXPECT_TRUE(s) << error_text(s);
    return s ? std::move(*s) : nullptr;
  }
};

TEST_F(FileStore, OwnedStreamCreatesTheFileAndTablesAndASecondOneContinues) {
  FileSystem fs(dir_ / "new.sqlite3", json_pretty(), json_pretty());
  Owned first = owned(fs);
  EXPECT_TRUE(std::filesystem::exists(fs.path));
  // SQLite promises no row order without ORDER BY, so the query sorts by name to make the
  // comparison stable.
  EXPECT_EQ(Raw(fs.path).rows("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"data", "output_schemata", "state_schemata"}));
  ASSERT_TRUE(run(first.push(state(1), out(1))));
  Owned second = owned(fs);  // while the first is alive
  EXPECT_EQ(*run(second.len()), 1u);
  ASSERT_TRUE(run(second.push(state(2), out(2))));
  // `first` was opened before this row existed and still finds it. An open stream therefore looks
  // at the file on each read and does not rely on a length remembered from its own pushes.
  EXPECT_EQ(*run(first.get(1)), out(2));
  EXPECT_EQ(*run(first.get_latest_state()), state(2));
}

TEST_F(FileStore, ReadsResolveAgainstTheExpectedSchema) {
  Owned writer = owned(fs_);
  ASSERT_TRUE(run(writer.push(state(7), out(7))));
  // A reader expecting the newer output schema gets the default of the added field.
  auto reader = run(DynamicStorageProvider::of(fs_).try_provide_stream<AvroValue>(output_b()));
  ASSERT_TRUE(reader && *reader);
  EXPECT_EQ(*run((*reader)->get(0)),
            AvroValue::record({{"n", AvroValue::long_(7)}, {"tag", AvroValue::string("")}}));
}

TEST_F(FileStore, ReadOnlyStreamSeesPushesOfAnotherConnection) {
  Owned writer = owned(fs_);
  storage::AnyStreamPtr reader = read_only(fs_);
  ASSERT_TRUE(reader);
  EXPECT_EQ(*run(reader->len()), 0u);
  ASSERT_TRUE(run(writer.push(state(1), out(5))));
  EXPECT_EQ(*run(reader->len()), 1u);
  storage::AvroDecoder decoder(&output_a());
  auto got = run(reader->get(0, decoder));
  ASSERT_TRUE(got && *got) << error_text(got);
  EXPECT_EQ(storage::DeserialisedValueAndSchema::downcast(std::move(**got)).value, out(5));
  // A read-only stream cannot write.
  auto* file_stream = reader->downcast<sqlite::FileStream>();
  ASSERT_NE(file_stream, nullptr);
  // One value and one envelope serve as both state and output. What they hold does not matter,
  // since the write is refused before anything is stored.
  schema::RecordWithSchema<AvroValue> v{out(1), output_a()};
  schema::AvroSchemaEnvelope e{output_a()};
  auto pushed = run(
      file_stream->push(serde::SerRef(v), serde::SerRef(e), serde::SerRef(v), serde::SerRef(e)));
  // The text says "transaction failed", not "transaction not started": the transaction begins on
  // the read-only connection, and it is the first write inside it that SQLite refuses.
  EXPECT_EQ(error_text(pushed), "transaction failed: attempt to write a readonly database");
  EXPECT_EQ(*run(reader->len()), 1u);
}

TEST_F(FileStore, FilesThatCannotServeAStream) {
  const std::filesystem::path not_db = dir_ / "not-a-db";
  {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before SQLite opens the file.
    std::ofstream(not_db) << "this is not a database file, not at all, no header here......";
  }
  struct Case {
    std::filesystem::path path;
    // Chooses the way in: true asks for an owned stream, which may create the file, false for a
    // read-only one, which needs an existing file.
    bool owned;
    std::string text;
  };
  // A read-only stream fails on a missing file, while an owned one would create it; for the owned
  // case the directory is missing instead, and SQLite creates files but not directories. A file
  // with foreign content fails alike both ways.
  for (const Case& c : {
           Case{dir_ / "missing.sqlite3", false,
                "provider error: couldn't create SQLite client: unable to open database file"},
           Case{dir_ / "no-such-dir" / "s.sqlite3", true,
                "provider error: couldn't create SQLite client: unable to open database file"},
           Case{not_db, false,
                "provider error: couldn't create SQLite client: file is not a database"},
           Case{not_db, true,
                "provider error: couldn't create SQLite client: file is not a database"},
       }) {
    SCOPED_TRACE(c.path.string());
    auto provider = DynamicStorageProvider::of(FileSystem(c.path, json_pretty(), json_pretty()));
    if (c.owned) {
      auto s =
          run(provider.try_provide_owned_stream<AvroValue, AvroValue>(state_schema(), output_a()));
      EXPECT_EQ(error_text(s), c.text);
      if (!s) {
        // The "provider error: " prefix comes from the wrapper, and the cause keeps its concrete
        // type inside, so a caller can still ask for it. This is looked at only on failure, as a
        // successful result has no error to read.
        EXPECT_TRUE(s.error().provider_error().is<sqlite::ProvideError>());
      }
    } else {
      auto s = run(provider.try_provide_stream<AvroValue>(output_a()));
      EXPECT_EQ(error_text(s), c.text);
    }
  }
  // A failed read-only open must not leave an empty file behind, which a later open would take for
  // an existing database.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.sqlite3"));
}

// Schemas written in the compact binary format could never be read back: the writing side is
// refused before the file is touched, while reading (files written elsewhere) stays possible.
TEST_F(FileStore, OwnedStreamRefusesASchemaFormatThatCannotBeReadBack) {
  // A path that nothing else in the test uses, so that its absence at the end can only mean the
  // refusal came before SQLite opened, and so created, the file.
  const std::filesystem::path path = dir_ / "binary-schemas.sqlite3";
  FileSystem fs(path, json_pretty(), format::AnyBinaryFormat::serde(true));
  auto s = run(DynamicStorageProvider::of(fs).try_provide_owned_stream<AvroValue, AvroValue>(
      state_schema(), output_a()));
  EXPECT_EQ(error_text(s),
            "provider error: schemas stored in the compact binary format cannot be read back: "
            "use a JSON schema format");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileStore, ReadOnlyStreamOnADatabaseWithoutTables) {
  // An unrelated table makes this a real database file, so opening succeeds and the errors below
  // come from the reads. It also shows that a read-only open does not create the stream's tables.
  Raw(fs_.path).exec("CREATE TABLE other (x INTEGER)");
  storage::AnyStreamPtr s = read_only(fs_);
  ASSERT_TRUE(s);
  storage::AvroDecoder decoder;
  EXPECT_EQ(run(s->index()), 0u);
  EXPECT_EQ(error_text(run(s->len())), "transaction failed: no such table: data");
  // len() and seek() report through a transaction and so carry the prefix "transaction failed: ";
  // get() and next() pass on the statement's error as it is. The cursor is still 0 afterwards, so
  // neither the failed next() nor the failed seek() moved it.
  EXPECT_EQ(error_text(run(s->get(0, decoder))), "no such table: data");
  EXPECT_EQ(error_text(run(s->next(decoder))), "no such table: data");
  EXPECT_EQ(error_text(run(s->seek(0))), "transaction failed: no such table: data");
  EXPECT_EQ(run(s->index()), 0u);
}

TEST_F(FileStore, BadStoredCellsFailTheReadAndKeepTheCursor) {
  // Tables made by hand without the NOT NULL constraints, so that bad cells can be stored; the
  // store's CREATE TABLE IF NOT EXISTS keeps them.
  Raw raw(fs_.path);
  raw.exec("CREATE TABLE state_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB)");
  raw.exec("CREATE TABLE output_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB)");
  raw.exec(
      "CREATE TABLE data (id INTEGER PRIMARY KEY, state LONGBLOB, state_schema INTEGER, "
      "output LONGBLOB, output_schema INTEGER)");
  Owned s = owned(fs_);
  ASSERT_TRUE(run(s.push(state(0), out(0))));
  // The push above took row 1 of each schema table, so these two inserts get ids 2 and 3, and the
  // cases below refer to them by those numbers.
  raw.exec("INSERT INTO output_schemata (schema) VALUES (x'" +
           std::string("7B226E65766572223A6E756C6C7D") + "')");         // {"never":null}
  raw.exec("INSERT INTO output_schemata (schema) VALUES (x'5B315D')");  // [1]
  struct Case {
    std::string output;  // SQL literal
    std::string schema_id;
    std::string text;
  };
  // Schema id 99 has no row, and that is reported as a NULL schema cell, not as a missing element.
  // The order of the checks shows too: x'00' is not JSON and x'5B5D' is not a fitting value, yet
  // the complaint in those cases is about the schema, which is read first.
  const std::vector<Case> cases = {
      {"NULL", "1", "column 0 (\"output\") holds NULL, expected BLOB"},
      {"'text'", "1", "column 0 (\"output\") holds TEXT, expected BLOB"},
      {"x'00'", "99", "column 1 (\"schema\") holds NULL, expected BLOB"},
      {"x'5B312C'", "1", "failed to deserialise value: "},  // "[1," is not JSON
      {"x'5B315D'", "1", "failed to deserialise value: "},  // [1] is not the stored value
      {"x'5B5D'", "2",
       "failed to deserialise schema: invalid value: string \"never\", expected avro"},
      {"x'5B5D'", "3", "failed to deserialise schema: invalid type: sequence, expected a map with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " / schema " + c.schema_id);
    // Back to the one good element before each case. Row ids are one above the index, so the row
    // inserted next with id 2 is element 1, the one that seek(1) and next() go to.
    raw.exec("DELETE FROM data WHERE id > 1");
    // The state x'00' is not valid JSON either, but next() reads only the output, so it does not
    // affect the outcome.
    raw.exec(
        "INSERT INTO data (id, state, state_schema, output, output_schema) VALUES (2, x'00', 1, " +
        c.output + ", " + c.schema_id + ")");
    ASSERT_TRUE(run(s.seek(1)));
    auto got = run(s.next());
    ASSERT_FALSE(got);
    // Only the beginning is compared, because the texts of some cases stop before the detail that
    // follows them.
    EXPECT_EQ(error_text(got).substr(0, c.text.size()), c.text);
    EXPECT_EQ(run(s.index()), 1u);
  }
}

TEST_F(FileStore, IndexBeyondSignedRowIdsIsAConversionError) {
  Owned s = owned(fs_);
  // Element i lives in row i + 1, so the largest usable index is one below the signed maximum.
  // Index 9223372036854775807 would need a row id one too large, and the unsigned maximum plus one
  // would wrap round to 0; both have to be refused before they reach a statement.
  for (std::uint64_t index : {std::uint64_t{std::numeric_limits<std::int64_t>::max()},
                              std::numeric_limits<std::uint64_t>::max()}) {
    auto got = run(s.get(index));
    EXPECT_EQ(error_text(got).substr(0, 8), "integer ");
    EXPECT_NE(error_text(got).find("out of range for SQLite's signed 64-bit integers"),
              std::string::npos);
  }
  // The last index that converts: its row id is exactly the signed maximum. The query runs, finds
  // no such row and gives an empty answer instead of an error.
  EXPECT_EQ(*run(s.get(std::numeric_limits<std::int64_t>::max() - 1)), std::nullopt);
}

TEST_F(FileStore, ColumnsHoldTheBytesOfTheirFormats) {
  // Two different formats, so a store that mixed up the data format and the schema format would
  // fail one of the comparisons below.
  FileSystem fs(dir_ / "mixed.sqlite3", AnyBinaryFormat::serde(true), json_pretty());
  Owned s = owned(fs);
  ASSERT_TRUE(run(s.push(state(1), out(2))));
  schema::RecordWithSchema<AvroValue> v{out(2), output_a()};
  schema::AvroSchemaEnvelope e{output_a()};
  auto expected_output = AnyBinaryFormat::serde(true).serialise(serde::SerRef(v));
  auto expected_schema = json_pretty().serialise(serde::SerRef(e));
  ASSERT_TRUE(expected_output && expected_schema);
  Raw raw(fs.path);
  EXPECT_EQ(test::from_hex(raw.rows("SELECT hex(output) FROM data").at(0)), *expected_output);
  EXPECT_EQ(test::from_hex(raw.rows("SELECT hex(schema) FROM output_schemata").at(0)),
            *expected_schema);
  // Ten bytes: the brace, the newline, two spaces and the six characters of "avro" with its
  // quotes. The line break and the indentation show that the pretty setting reached the stored
  // bytes.
  EXPECT_EQ(raw.rows("SELECT substr(schema, 1, 10) FROM output_schemata"),
            std::vector<std::string>{"{\n  \"avro\""});
}

// A stream reads each stored schema once and keeps it by its row's id: rows that another
// connection appends later are read when first met, the two schema tables keep apart although
// their ids coincide, and an element under an earlier schema still reads with that one.
TEST_F(FileStore, SchemaRowsAppendedAfterTheFirstReadsAreReadWhenMet) {
  const AvroSchema state_b =
      schema(R"({"type":"record","name":"State","fields":[{"name":"count","type":"long"},)"
             R"({"name":"note","type":"string","default":""}]})");
  const AvroValue out_b =
      AvroValue::record({{"n", AvroValue::long_(2)}, {"tag", AvroValue::string("b")}});
  const AvroValue state_2 =
      AvroValue::record({{"count", AvroValue::long_(2)}, {"note", AvroValue::string("b")}});
  // Three connections take part: `first` writes and reads under its own schemas, `reader` is
  // read-only, and a third one appends later. Neither of the first two is told about the new rows;
  // they have to notice them by reading.
  Owned first = owned(fs_);
  ASSERT_TRUE(run(first.push(state(1), out(1))));
  storage::AnyStreamPtr reader = read_only(fs_);
  ASSERT_TRUE(reader);
  storage::AvroDecoder as_stored;
  // Read as stored: the value and the schema each element was stored with.
  auto stored_output = [&](std::uint64_t i) {
    auto got = run(reader->get(i, as_stored));
    EXPECT_TRUE(got && *got) << i << ": " << error_text(got);
    return storage::DeserialisedValueAndSchema::downcast(std::move(**got));
  };
  // Goes through inner(), the untyped stream inside, because the typed get_latest_state() would
  // resolve the value against state_schema() and hide the schema it was stored under.
  auto stored_state = [&]() {
    auto got = run(first.inner().get_latest_state(as_stored));
    EXPECT_TRUE(got && *got) << error_text(got);
    return storage::DeserialisedValueAndSchema::downcast(std::move(**got));
  };
  // Both tables' row 1 read (and kept) before anything else is appended.
  EXPECT_EQ(*stored_output(0).schema, output_a());
  EXPECT_EQ(stored_state().value, state(1));
  EXPECT_EQ(*run(first.get_latest_state()), state(1));

  {
    // Another connection appends an element under new schemas: rows 2 of both tables.
    auto other = run(DynamicStorageProvider::of(fs_).try_provide_owned_stream<AvroValue, AvroValue>(
        state_b, output_b()));
    ASSERT_TRUE(other && *other) << error_text(other);
    ASSERT_TRUE(run((*other)->push(state_2, out_b)));
  }
  Raw raw(fs_.path);
  EXPECT_EQ(raw.rows("SELECT state_schema || '|' || output_schema FROM data ORDER BY id"),
            (std::vector<std::string>{"1|1", "2|2"}));

  storage::DeserialisedValueAndSchema second = stored_output(1);
  EXPECT_EQ(*second.schema, output_b());
  EXPECT_EQ(second.value, out_b);
  EXPECT_EQ(*run(first.get(1)), out(2));  // resolved against the first stream's schema
  storage::DeserialisedValueAndSchema latest = stored_state();
  EXPECT_EQ(*latest.schema, state_b);
  EXPECT_EQ(latest.value, state_2);
  // The stored state is {count: 2, note: "b"}. Resolved against the first stream's schema, which
  // has no `note`, that field is dropped and state(2) remains.
  EXPECT_EQ(*run(first.get_latest_state()), state(2));
  storage::DeserialisedValueAndSchema again = stored_output(0);
  EXPECT_EQ(*again.schema, output_a());
  EXPECT_EQ(again.value, out(1));
}

// A push serialises a schema's envelope again only when it comes from another object than the
// push before; the stored bytes are those of the schema pushed, whether serialised afresh or
// kept, and an object that went may not stand for its successor at the same address.
TEST_F(FileStore, APushUnderAnotherSchemaStoresItsOwnRow) {
  auto s = run(fs_.try_provide_owned_stream());
  ASSERT_TRUE(s && *s) << error_text(s);
  const storage::OwnedAnyStream& stream = **s;
  // One object shared by all seven pushes, so the state schema counts as the same source each time
  // while the output's source changes.
  const auto state_source = std::make_shared<const AvroSchema>(state_schema());
  const AvroValue value_b =
      AvroValue::record({{"n", AvroValue::long_(1)}, {"tag", AvroValue::string("")}});
  // Each push: the output schema's source (null: none) and the schema it holds.
  auto push = [&](std::shared_ptr<const AvroSchema> source, const AvroSchema& output_schema) {
    // The two branches differ in kind, a temporary and a named value, so the result is a temporary
    // whose life the const reference extends to the end of the lambda.
    const AvroValue& value = output_schema == output_a() ? out(1) : value_b;
    schema::RecordWithSchema<AvroValue> sv{state(1), *state_source};
    schema::RecordWithSchema<AvroValue> ov{value, output_schema};
    schema::AvroSchemaEnvelope se{*state_source}, oe{output_schema};
    // Without a source there is no object by which the stream could recognise the schema on the
    // next push, so only its content can tell.
    storage::PushedSchema output_arg =
        source ? storage::PushedSchema(serde::SerRef(oe), source) : serde::SerRef(oe);
    Result<void> pushed =
        run(stream.push(serde::SerRef(sv), storage::PushedSchema(serde::SerRef(se), state_source),
                        serde::SerRef(ov), output_arg));
    EXPECT_TRUE(pushed) << error_text(pushed);
  };
  auto a = std::make_shared<const AvroSchema>(output_a());
  // The seven pushes are A, A, B, B, A, B, B and take rows 1, 1, 2, 2, 3, 4, 4. The fifth equals
  // the first in content but follows B, so it gets a new row. The last two have no source and
  // still share row 4, so equal content is enough for a repeat.
  push(a, *a);
  push(a, *a);
  // Drops the test's own hold on the schema before the next one is allocated, which gives the
  // allocator the chance to reuse the address.
  a.reset();
  auto b = std::make_shared<const AvroSchema>(output_b());  // may take the address a had
  push(b, *b);
  push(b, *b);
  push(std::make_shared<const AvroSchema>(output_a()), output_a());
  push(nullptr, output_b());
  push(nullptr, output_b());

  Raw raw(fs_.path);
  EXPECT_EQ(raw.rows("SELECT output_schema FROM data ORDER BY id"),
            (std::vector<std::string>{"1", "1", "2", "2", "3", "4", "4"}));
  EXPECT_EQ(raw.rows("SELECT DISTINCT state_schema FROM data"), std::vector<std::string>{"1"});
  auto envelope_hex = [](const AvroSchema& schema) {
    schema::AvroSchemaEnvelope e{schema};
    Result<Bytes> bytes = json_pretty().serialise(serde::SerRef(e));
    EXPECT_TRUE(bytes) << error_text(bytes);
    return test::to_hex(*bytes);
  };
  std::vector<std::string> rows;
  for (const std::string& hex : raw.rows("SELECT hex(schema) FROM output_schemata ORDER BY id")) {
    // SQLite's hex() writes capital letters. Decoding and encoding again puts the stored bytes in
    // the same spelling as envelope_hex(), so the comparison does not depend on letter case.
    rows.push_back(test::to_hex(test::from_hex(hex)));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{envelope_hex(output_a()), envelope_hex(output_b()),
                                            envelope_hex(output_a()), envelope_hex(output_b())}));
  EXPECT_EQ(test::to_hex(test::from_hex(raw.rows("SELECT hex(schema) FROM state_schemata").at(0))),
            envelope_hex(state_schema()));
}

// An element whose cells or schema row cannot be read fails as it did before any schema was
// kept, also once the schema rows of the good elements have been read, and a second time
// alike: a failure keeps nothing.
TEST_F(FileStore, BadCellsFailAlikeWhenTheGoodSchemasWereReadBefore) {
  Raw raw(fs_.path);
  raw.exec("CREATE TABLE state_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB)");
  raw.exec("CREATE TABLE output_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB)");
  raw.exec(
      "CREATE TABLE data (id INTEGER PRIMARY KEY, state LONGBLOB, state_schema INTEGER, "
      "output LONGBLOB, output_schema INTEGER)");
  Owned s = owned(fs_);
  ASSERT_TRUE(run(s.push(state(0), out(0))));
  // Both tables get the same two unusable rows under the same ids, 2 and 3, so that one case can
  // test the state's read and the output's read together.
  for (const char* table : {"state_schemata", "output_schemata"}) {
    raw.exec(std::string("INSERT INTO ") + table +
             " (schema) VALUES (x'7B226E65766572223A6E756C6C7D'), (x'5B315D')");  // 2, 3
  }
  // Both tables' row 1 read and kept.
  EXPECT_EQ(*run(s.get(0)), out(0));
  EXPECT_EQ(*run(s.get_latest_state()), state(0));
  // Subqueries that copy the good cells of element 0 into the new row. With a valid value in
  // place, the schema reference is the one thing that can make the read fail.
  const std::string good_state = "(SELECT state FROM data WHERE id = 1)";
  const std::string good_output = "(SELECT output FROM data WHERE id = 1)";
  struct Case {
    std::string state, state_schema, output, output_schema;  // SQL expressions of element 1
    // An empty text marks the case where both reads must succeed.
    std::string state_text, output_text;  // the beginning of each read's error ("" for none)
  };
  const std::string null_schema = "column 1 (\"schema\") holds NULL, expected BLOB";
  const std::string never =
      "failed to deserialise schema: invalid value: string \"never\", expected avro";
  const std::string sequence =
      "failed to deserialise schema: invalid type: sequence, expected a map with";
  // 99, 'one' and NULL each match no schema row, so they end in the same error; 'one' stays text
  // in the INTEGER column because it cannot be converted. The good row comes last on purpose: it
  // reads properly only if the failures before it left nothing behind.
  const std::vector<Case> cases = {
      {"NULL", "1", "NULL", "1", "column 0 (\"state\") holds NULL, expected BLOB",
       "column 0 (\"output\") holds NULL, expected BLOB"},
      {"x'5B315D'", "1", "x'5B315D'", "1",
       "failed to deserialise value: ", "failed to deserialise value: "},
      {good_state, "99", good_output, "99", null_schema, null_schema},
      {good_state, "'one'", good_output, "'one'", null_schema, null_schema},
      {good_state, "NULL", good_output, "NULL", null_schema, null_schema},
      {good_state, "2", good_output, "2", never, never},
      {good_state, "3", good_output, "3", sequence, sequence},
      {good_state, "1", good_output, "1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " / " + c.state_schema + " / " + c.output + " / " + c.output_schema);
    raw.exec("DELETE FROM data WHERE id > 1");
    raw.exec("INSERT INTO data (id, state, state_schema, output, output_schema) VALUES (2, " +
             c.state + ", " + c.state_schema + ", " + c.output + ", " + c.output_schema + ")");
    for (int time = 0; time < 2; ++time) {
      // The latest state is that of the row just inserted, so this read meets the bad state cells,
      // while get(1) meets the bad output cells of the same row.
      auto latest = run(s.get_latest_state());
      auto got = run(s.get(1));
      if (c.state_text.empty()) {
        EXPECT_EQ(error_text(latest), "<ok>");
        EXPECT_EQ(error_text(got), "<ok>");
        continue;
      }
      EXPECT_EQ(error_text(latest).substr(0, c.state_text.size()), c.state_text);
      EXPECT_EQ(error_text(got).substr(0, c.output_text.size()), c.output_text);
    }
    // Element 0 must still read after each failure: a bad row may not disturb the schema already
    // kept for the good one.
    EXPECT_EQ(*run(s.get(0)), out(0));
  }
}

// Reads issued at once from several threads meet on one connection: some run on the awaiting
// threads, the others queue on the worker, and all of them share the schemas the stream keeps
// (more schema rows than it keeps at a time). Every element comes with its own schema.
TEST_F(FileStore, ReadsFromSeveralThreadsShareTheKeptSchemas) {
  // 80 elements, half from each writer. Since the schema changes with every push, no row is shared
  // and the table ends up with 80 output schemas.
  constexpr std::int64_t kElements = 2 * 40;
  Owned writer_a = owned(fs_);
  auto writer_b =
      run(DynamicStorageProvider::of(fs_).try_provide_owned_stream<AvroValue, AvroValue>(
          state_schema(), output_b()));
  ASSERT_TRUE(writer_b && *writer_b);
  // Alternating schemas: every element has a schema row of its own.
  for (std::int64_t i = 0; i < kElements; ++i) {
    Result<void> pushed =
        i % 2 == 0 ? run(writer_a.push(state(i), out(i)))
                   : run((*writer_b)->push(state(i),
                                           AvroValue::record({{"n", AvroValue::long_(i)},
                                                              {"tag", AvroValue::string("b")}})));
    ASSERT_TRUE(pushed) << error_text(pushed);
  }
  storage::AnyStreamPtr reader = read_only(fs_);
  ASSERT_TRUE(reader);
  // Each reader walks the elements from its own starting point; answers the first mismatch.
  auto walk = [&](std::int64_t start) -> asio::awaitable<std::string> {
    storage::AvroDecoder as_stored;
    for (std::int64_t k = 0; k < 3 * kElements; ++k) {
      // 7 and 80 have no common factor, so any 80 steps in a row visit every element once, and the
      // 240 steps make three rounds. As 7 is odd, each step goes from an even to an odd index or
      // back: from 13 to 20 to 27. Each read thus needs the other schema than the one before.
      const std::int64_t i = (start + k * 7) % kElements;
      auto got = co_await reader->get(static_cast<std::uint64_t>(i), as_stored);
      if (!got || !*got) co_return std::to_string(i) + ": " + error_text(got);
      auto pair = storage::DeserialisedValueAndSchema::downcast(std::move(**got));
      const AvroSchema& expected = i % 2 == 0 ? output_a() : output_b();
      if (!(*pair.schema == expected) || pair.value.field("n")->as_long() != i) {
        co_return std::to_string(i) + ": read " + pair.value.debug_string();
      }
    }
    co_return std::string();
  };
  std::vector<std::future<std::string>> readers;
  for (std::int64_t r = 0; r < 6; ++r) {
    // std::launch::async forces a thread per reader; by default the calls could be put off until
    // get() and run one after another. `r` is captured by value because the loop variable changes
    // while the threads start.
    readers.push_back(std::async(std::launch::async, [&, r] { return run(walk(r * 13)); }));
  }
  for (auto& r : readers) EXPECT_EQ(r.get(), "");
}

TEST_F(FileStore, DroppingTheLastStreamClosesTheConnection) {
  {
    // The inner scope ends this stream, and with it the last use of the file by the store, before
    // the raw connection below asks for its lock.
    Owned s = owned(fs_);
    ASSERT_TRUE(run(s.push(state(1), out(1))));
  }
  // With every connection closed, an exclusive lock is free at once.
  Raw raw(fs_.path);
  raw.exec("BEGIN EXCLUSIVE");
  raw.exec("COMMIT");
}

// ---------------------------------------------------------------------------------------------
// Provider descriptions and the registry.

Result<DynamicStorageProvider> read_description(std::string_view json) {
  return format::JsonBinaryFormat{}.with_deserialiser(
      Bytes(json.begin(), json.end()), [](serde::Deserializer& d) {
        return serde::Deserialize<DynamicStorageProvider>::deserialize(d);
      });
}

TEST(ProviderDescription, ReadsTheNamedKindOrSaysWhyNot) {
  struct Case {
    std::string json;
    std::string outcome;  // the provider's debug text, or the error text
  };
  // `name` has to come first, since it decides how `data` is read: {"data":null,"name":"Empty"} is
  // answered with a missing `name`. Entries after the two are counted and refused. The file
  // system's data may be a map or a sequence of its three fields in order, but a sequence of two
  // is too short.
  const std::vector<Case> cases = {
      {R"({"name":"InMem","data":null})", "InMem"},
      {R"({"name":"BlackHole","data":null})", "BlackHole"},
      {R"({"name":"Empty","data":null})", "Empty"},
      {R"({"name":"FileSystem","data":{"path":"./stream.sqlite3","data_binary_format":{"Json":{"pretty":true}},"schema_binary_format":{"Serde":{"little_endian":false}}}})",
       "FileSystem { path: \"./stream.sqlite3\", data_binary_format: Json(JsonBinaryFormat { "
       "pretty: true }), schema_binary_format: Serde(SerdeBinaryFormat { little_endian: false }) "
       "}"},
      {R"({"name":"FileSystem","data":["a.db",{"Json":{"pretty":false}},{"Json":{"pretty":false}}]})",
       "FileSystem { path: \"a.db\", data_binary_format: Json(JsonBinaryFormat { pretty: false }), "
       "schema_binary_format: Json(JsonBinaryFormat { pretty: false }) }"},
      {R"({"data":null,"name":"Empty"})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"Empty"})", "missing field `data`"},
      {R"({"name":"Empty","extra":null})", "missing field `data`"},
      {R"({"name":"Nope","data":null})",
       "invalid value: string \"Nope\", expected valid storage provider"},
      {R"({"name":"InMem","data":1})", "invalid type: integer `1`, expected unit struct InMem"},
      {R"({"name":"Empty","data":null,"more":1})", "invalid length 3, expected a map"},
      {R"(["InMem",null])", "invalid type: sequence, expected a map"},
      {R"({"name":"FileSystem","data":["a.db",{"Json":{"pretty":false}}]})",
       "invalid length 2, expected struct FileSystem with 3 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<DynamicStorageProvider> p = read_description(c.json);
    std::string outcome;
    if (p) {
      p->debug(outcome);
    } else {
      outcome = p.error().to_string();
    }
    // Only as much as the case states is compared, so a case may leave off the end of a longer
    // text.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
  }
}

TEST(ProviderDescription, WritesWhatItReads) {
  for (const DynamicStorageProvider& p :
       {DynamicStorageProvider::of(storage::InMem{}),
        DynamicStorageProvider::of(
            FileSystem("dir/s.db", AnyBinaryFormat::serde(true), json_pretty()))}) {
    Result<Bytes> json = format::JsonBinaryFormat{}.serialise(serde::SerRef(p));
    ASSERT_TRUE(json) << error_text(json);
    Result<DynamicStorageProvider> back = read_description(std::string(json->begin(), json->end()));
    ASSERT_TRUE(back) << error_text(back);
    // Two providers are compared through their debug texts, which show the kind and, for the file
    // system, the path and both formats.
    std::string a, b;
    p.debug(a);
    back->debug(b);
    EXPECT_EQ(a, b);
  }
  // The round trip would also pass if writing and reading changed together. Pinning the text
  // itself keeps descriptions that are already stored readable.
  Result<Bytes> json = format::JsonBinaryFormat{}.serialise(
      serde::SerRef(DynamicStorageProvider::of(storage::InMem{})));
  EXPECT_EQ(std::string(json->begin(), json->end()), R"({"name":"InMem","data":null})");
}

TEST(FileSystemRecord, PathMustBeUtf8) {
  // The byte 0xFF never occurs in valid UTF-8. JSON text has to be Unicode, so writing such a path
  // fails instead of silently changing it. The file itself is never opened.
  FileSystem fs(std::string("bad\xff.db"), json_pretty(), json_pretty());
  Result<Bytes> json = format::JsonBinaryFormat{}.serialise(serde::SerRef(fs));
  EXPECT_EQ(error_text(json), "path contains invalid UTF-8 characters");
}

TEST(StorageProviderRegistry, LaterRecordsReplaceEarlierOnes) {
  // Lookups answer pointers into this array, as the comparisons with &records[...] show, so the
  // records have to outlive the registry.
  const storage::StorageProviderRegistration records[] = {
      storage::provider_registration<storage::InMem>("Kind"),
      storage::provider_registration<storage::Empty>("Kind"),
  };
  storage::StorageProviderRegistry registry(records);
  EXPECT_EQ(registry.by_name("Kind"), &records[1]);
  // The two indexes are separate: the second "Kind" takes over the name, but the first record is
  // still found by its type.
  EXPECT_EQ(registry.by_type(typeid(storage::InMem)), &records[0]);
  // Lookup by name uses the registered name, here "Kind", and not the name of the C++ type.
  EXPECT_EQ(registry.by_name("InMem"), nullptr);
  EXPECT_EQ(providers::storage_providers().by_name("FileSystem")->type, &typeid(FileSystem));
}

// ---------------------------------------------------------------------------------------------
// Built-in providers and the storage kinds.

TEST(BuiltinProviders, InMemStreamsAreIndependent) {
  auto p = DynamicStorageProvider::of(storage::InMem{});
  auto owned = run(p.try_provide_owned_stream<AvroValue, AvroValue>(state_schema(), output_a()));
  ASSERT_TRUE(run((*owned)->push(state(1), out(1))));
  // Each request to this provider makes a new stream with its own elements, so the one pushed
  // above is not visible here and the length is 0.
  auto read = run(p.try_provide_stream<AvroValue>(output_a()));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(*run((*read)->len()), 0u);
}

TEST(BuiltinProviders, BlackHoleKeepsNothingAndEmptyHasNoStreams) {
  auto hole = DynamicStorageProvider::of(storage::BlackHole{});
  auto s = run(hole.try_provide_owned_stream<AvroValue, AvroValue>(state_schema(), output_a()));
  ASSERT_TRUE(s && *s);
  // Even a value that does not fit its schema: the black hole does not look.
  EXPECT_TRUE(run((*s)->push(state(1), AvroValue::string("x"))));
  EXPECT_EQ(*run((*s)->len()), 0u);
  EXPECT_EQ(*run((*s)->get(0)), std::nullopt);
  EXPECT_EQ(*run((*s)->next()), std::nullopt);
  EXPECT_EQ(*run((*s)->get_latest_state()), std::nullopt);
  EXPECT_TRUE(run((*s)->seek(0)));
  // The push was accepted but not counted, so the valid range for seek is still that of an empty
  // stream.
  EXPECT_EQ(error_text(run((*s)->seek(1))), "index out-of-range: must be in [0, 0]");

  auto empty = DynamicStorageProvider::of(storage::Empty{});
  // Having no stream is a successful answer with nothing in it. A caller has to tell it apart from
  // a provider that failed.
  EXPECT_EQ(*run(empty.try_provide_stream<AvroValue>(output_a())), std::nullopt);
  EXPECT_EQ(*run(empty.try_provide_owned_stream<AvroValue, AvroValue>(state_schema(), output_a())),
            std::nullopt);
}

TEST(ServiceStorage, KindsAndProvidersWithoutStreams) {
  using NoStorageTraits = storage::StorageTraits<storage::NoStorage>;
  using OwnedTraits = storage::StorageTraits<Owned>;
  EXPECT_EQ(NoStorageTraits::storage_type(), types::Storage::None);
  EXPECT_EQ(OwnedTraits::storage_type(), types::Storage::Stream);
  auto empty = DynamicStorageProvider::of(storage::Empty{});
  // A service without storage asks nothing of the provider: it gets its value even from the one
  // that has no streams, and there are no schemas to pass. The owned stream below, given the same
  // provider, comes back empty.
  auto none = run(NoStorageTraits::try_from_provider(empty, {}));
  EXPECT_TRUE(none && *none);
  auto owned = run(OwnedTraits::try_from_provider(empty, {state_schema(), output_a()}));
  ASSERT_TRUE(owned) << error_text(owned);
  EXPECT_EQ(*owned, std::nullopt);

  auto in_mem = run(OwnedTraits::try_from_provider(DynamicStorageProvider::of(storage::InMem{}),
                                                   {state_schema(), output_a()}));
  ASSERT_TRUE(in_mem && *in_mem);
  std::string debug;
  (*in_mem)->debug(debug);
  // 41 is the length of the expected beginning and 6, on the next line, that of the ending. The
  // schemas printed in between are left unchecked.
  EXPECT_EQ(debug.substr(0, 41), "OwnedStream { state_schema: AvroSchema { ");
  EXPECT_EQ(debug.substr(debug.size() - 6), ", .. }");
}

// ---------------------------------------------------------------------------------------------
// Error texts and forms.

TEST(StreamErrors, TextsAndDebugForms) {
  using storage::StreamSeekError;
  using storage::ValueDeserialiseError;
  struct Case {
    std::function<VANDOError()> make;
    std::string display, debug;
  };
  // The number in IndexOutOfRange is the inclusive upper bound, that is, the stream's length;
  // without it the range is left out of the text. UnexpectedSchemaType takes the expected name
  // first and the found one second, while its display text mentions them the other way round.
  const std::vector<Case> cases = {
      {[] { return VANDOError(StreamSeekError(StreamSeekError::IndexOutOfRange{3})); },
       "index out-of-range: must be in [0, 3]", "IndexOutOfRange(Some(3))"},
      {[] { return VANDOError(StreamSeekError(StreamSeekError::IndexOutOfRange{std::nullopt})); },
       "index out-of-range", "IndexOutOfRange(None)"},
      {[] {
         return VANDOError(
             StreamSeekError(StreamSeekError::Inner{BasicVANDOError::from_static("boom")}));
       },
       "boom", "Inner(BasicVANDOError(\"boom\"))"},
      {[] {
         return VANDOError(storage::TryProvideStreamError(BasicVANDOError::from_static("gone")));
       },
       "provider error: gone", "ProviderError(BasicVANDOError(\"gone\"))"},
      {[] {
         return VANDOError(
             ValueDeserialiseError(ValueDeserialiseError::UnexpectedSchemaType{"avro", "never"}));
       },
       "schema type 'never' does not match expected type 'avro'",
       "UnexpectedSchemaType { expected: \"avro\", found: \"never\" }"},
      {[] {
         return VANDOError(ValueDeserialiseError(
             ValueDeserialiseError::DeserialiseValue{BasicVANDOError::from_static("bad")}));
       },
       "failed to deserialise value: bad", "DeserialiseValue(BasicVANDOError(\"bad\"))"},
  };
  for (const Case& c : cases) {
    VANDOError e = c.make();
    EXPECT_EQ(e.to_string(), c.display);
    EXPECT_EQ(e.debug_string(), c.debug);
  }
  // The type name is a text of its own, not derived from the C++ type, whose namespace is spelled
  // differently, and it includes the error type the template holds.
  EXPECT_EQ(VANDOError(storage::TryProvideOwnedStreamError(BasicVANDOError::from_static("x")))
                .type_name(),
            "vando_storage::provider::error::try_provide_owned_stream_error::"
            "TryProvideOwnedStreamError<vando_error::VANDOError>");
}

}  // namespace
}  // namespace vando
