// The SQLite store's failure paths: the texts of the client's and the transaction's errors,
// then on real files what each way of failing a transaction says and leaves behind, tables that
// cannot be created, a file locked by another connection (the busy timeout is waited out before
// giving up), and foreign keys enforced on the store's connections.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "raw_connection.h"
#include "stream_test_support.h"
#include "temp_dir.h"
#include "vando/sqlite/client.h"
#include "vando/sqlite/connection.h"
#include "vando/sqlite/file_system.h"
#include "vando/sqlite/transaction.h"

namespace vando {
namespace {

using sqlite::Client;
using sqlite::ClientError;
using sqlite::Connection;
using sqlite::ConnectionSettings;
using sqlite::FileSystem;
using sqlite::ProvideError;
using sqlite::SqliteError;
using sqlite::TransactionBehaviour;
using test::error_text;
using test::Raw;
using test::run;
using test::TempDir;
using TxError = sqlite::TransactionError<int>;

std::vector<std::string> tables(Raw& raw) {
  return raw.rows("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name");
}

// (Wrapped in an optional: the pool hands results back through a future, whose value type
// must be default-constructible.)
asio::awaitable<std::optional<Result<Client, ClientError>>> open(ConnectionSettings settings) {
  co_return co_await Client::open(std::move(settings));
}

Client open_client(const std::filesystem::path& path) {
  Result<Client, ClientError> client =
      *run(open(ConnectionSettings{path.string(), SQLITE_OPEN_READWRITE}));
  EXPECT_TRUE(client) << error_text(client);
  return std::move(*client);
}

// Runs one statement on the client's worker, outside any transaction of with_transaction.
Result<void, ClientError> execute(const Client& client, const char* sql) {
  return run(client.call<void>([sql](Connection& c) { return c.execute_uncached(sql); }));
}

// Whether the client's connection is outside a transaction.
bool autocommit(const Client& client) {
  auto r = run(client.call<bool>([](Connection& c) -> Result<bool, SqliteError> {
    return sqlite3_get_autocommit(c.handle()) != 0;
  }));
  EXPECT_TRUE(r) << error_text(r);
  return r && *r;
}

// ---------------------------------------------------------------------------------------------
// The client's and the transaction's error texts, for the alternatives that no file failure
// below reaches (a worker gone, a body whose value is not a number) and the full debug texts.

TEST(SqliteErrorTexts, DisplayDebugSourceAndTypeNameOfEachAlternative) {
  using Gone = ClientError::WorkerGone;
  const SqliteError busy = SqliteError::from_code(SQLITE_BUSY, "database is locked");
  const SqliteError range = SqliteError::integer_out_of_range("300", "u8");
  struct Case {
    VANDOError error;
    std::string display;
    std::string debug;
    const char* source;  // the source's display text; null for none
    std::string_view type_name;
  };
  constexpr std::string_view kClient = "vando_sqlite::client::ClientError";
  constexpr std::string_view kTransaction = "vando_sqlite::transaction::TransactionError";
  Case cases[] = {
      {ClientError(Gone{}), "the database worker thread is gone", "WorkerGone", nullptr, kClient},
      // Transparent: the database error's text, and no source of its own.
      {ClientError(busy), "database is locked",
       R"(Sqlite(SqliteFailure { code: 5, name: "database is locked", message: "database is locked" }))",
       nullptr, kClient},
      {TxError(TxError::TransactionNotStarted{ClientError(Gone{})}),
       "transaction not started: the database worker thread is gone",
       "TransactionNotStarted(WorkerGone)", "the database worker thread is gone", kTransaction},
      {TxError(TxError::TransactionFailed{range}),
       "transaction failed: integer 300 is out of range for u8",
       R"(TransactionFailed(IntegerOutOfRange("integer 300 is out of range for u8")))",
       "integer 300 is out of range for u8", kTransaction},
      // A value that is not a number is not shown; none is ().
      {sqlite::TransactionError<std::string>(
           sqlite::TransactionError<std::string>::ErrorOnCommit{"kept", busy}),
       "error committing transaction: database is locked",
       R"(ErrorOnCommit { value: .., error: SqliteFailure { code: 5, name: "database is locked", message: "database is locked" } })",
       "database is locked", kTransaction},
      {sqlite::TransactionError<std::monostate>(
           sqlite::TransactionError<std::monostate>::ErrorOnCommit{{}, busy}),
       "error committing transaction: database is locked",
       R"(ErrorOnCommit { value: (), error: SqliteFailure { code: 5, name: "database is locked", message: "database is locked" } })",
       "database is locked", kTransaction},
      // The rollback's failure is the one shown; the body's is kept in the debug text.
      {TxError(TxError::ErrorOnRollback{range, busy}),
       "error rolling back transaction: database is locked",
       R"(ErrorOnRollback { transaction_error: IntegerOutOfRange("integer 300 is out of range for u8"), rollback_error: SqliteFailure { code: 5, name: "database is locked", message: "database is locked" } })",
       "database is locked", kTransaction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(c.error.type_name(), c.type_name);
    if (c.source == nullptr) {
      EXPECT_EQ(c.error.source(), nullptr);
    } else {
      ASSERT_NE(c.error.source(), nullptr);
      EXPECT_EQ(c.error.source()->to_string(), c.source);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// with_transaction: each way of failing, on a parent table and two child tables made by hand.

TEST(WithTransaction, EachWayOfFailingSaysWhyAndEndsTheTransaction) {
  TempDir dir;
  const std::filesystem::path path = dir / "t.sqlite3";
  Raw raw(path);
  raw.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  raw.exec("CREATE TABLE child (parent INTEGER REFERENCES parent(id))");
  raw.exec(
      "CREATE TABLE late_child (parent INTEGER REFERENCES parent(id) "
      "DEFERRABLE INITIALLY DEFERRED)");
  raw.exec("INSERT INTO parent VALUES (1)");
  Client client = open_client(path);

  // Kinds of TransactionError<int>, in the order of its variant.
  enum Kind : std::size_t { NotStarted, Failed, OnCommit, OnRollback, None };
  struct Case {
    std::string name;
    const char* before;             // run on the connection first, outside with_transaction
    std::vector<const char*> body;  // run in order by the body; the first failure is its error
    Kind kind;
    std::string text;
    int code;  // extended result code of the error shown
    bool body_runs;
    std::vector<std::string> children;  // child and late_child rows afterwards, committed
  };
  const std::vector<Case> cases = {
      {"a body that keeps the foreign keys commits",
       nullptr,
       {"INSERT INTO child VALUES (1)", "INSERT INTO late_child VALUES (1)"},
       None,
       "<ok>",
       SQLITE_OK,
       true,
       {"child 1", "late_child 1"}},
      {"an orphan row fails its statement",
       nullptr,
       {"INSERT INTO child VALUES (1)", "INSERT INTO child VALUES (2)"},
       Failed,
       "transaction failed: FOREIGN KEY constraint failed",
       SQLITE_CONSTRAINT_FOREIGNKEY,
       true,
       {}},
      {"an orphan row under a deferred key fails the commit",
       nullptr,
       {"INSERT INTO child VALUES (1)", "INSERT INTO late_child VALUES (2)"},
       OnCommit,
       "error committing transaction: FOREIGN KEY constraint failed",
       SQLITE_CONSTRAINT_FOREIGNKEY,
       true,
       {}},
      {"a body that ends the transaction itself, then fails",
       nullptr,
       {"ROLLBACK", "INSERT INTO child VALUES (2)"},
       OnRollback,
       "error rolling back transaction: cannot rollback - no transaction is active",
       SQLITE_ERROR,
       true,
       {}},
      {"a transaction already open on the connection",
       "BEGIN",
       {"INSERT INTO child VALUES (1)"},
       NotStarted,
       "transaction not started: cannot start a transaction within a transaction",
       SQLITE_ERROR,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw.exec("DELETE FROM child; DELETE FROM late_child");
    if (c.before != nullptr) {
      ASSERT_TRUE(execute(client, c.before));
    }
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // The body owns its statements (heap memory that must reach the worker intact).
    Result<int, TxError> got = run(sqlite::with_transaction<int>(
        client, TransactionBehaviour::Deferred,
        [ran, body = c.body](Connection& conn) -> Result<int, SqliteError> {
          ran->store(true);
          for (const char* sql : body) {
            Result<void, SqliteError> done = conn.execute_uncached(sql);
            if (!done) return std::unexpected(std::move(done).error());
          }
          return 7;
        }));
    EXPECT_EQ(error_text(got), c.text);
    EXPECT_EQ(ran->load(), c.body_runs);
    if (c.kind == None) {
      EXPECT_EQ(got.value_or(0), 7);
    } else if (!got) {
      const TxError::Kind& kind = got.error().kind();
      EXPECT_EQ(kind.index(), static_cast<std::size_t>(c.kind));
      if (const auto* e = std::get_if<TxError::TransactionNotStarted>(&kind)) {
        ASSERT_NE(e->error.sqlite(), nullptr);
        EXPECT_EQ(e->error.sqlite()->code(), c.code);
      } else if (const auto* e = std::get_if<TxError::TransactionFailed>(&kind)) {
        EXPECT_EQ(e->error.code(), c.code);
      } else if (const auto* e = std::get_if<TxError::ErrorOnCommit>(&kind)) {
        EXPECT_EQ(e->value, 7);  // the body's value is handed back with the failed commit
        EXPECT_EQ(e->error.code(), c.code);
        EXPECT_TRUE(got.error().debug_string().starts_with(
            "ErrorOnCommit { value: 7, error: SqliteFailure { code: 787, "))
            << got.error().debug_string();
      } else if (const auto* e = std::get_if<TxError::ErrorOnRollback>(&kind)) {
        EXPECT_EQ(e->rollback_error.code(), c.code);
        // The body's own failure is kept beside the rollback's.
        EXPECT_EQ(e->transaction_error.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
      }
      // The cause is the error whose text is shown.
      ASSERT_NE(got.error().source(), nullptr);
      EXPECT_TRUE(c.text.ends_with(": " + got.error().source()->to_string()));
    }
    if (c.before != nullptr) {
      // A transaction that with_transaction did not begin is not its to end.
      EXPECT_FALSE(autocommit(client));
      ASSERT_TRUE(execute(client, "ROLLBACK"));
    }
    // No transaction of with_transaction outlives its command, whichever way it ended.
    EXPECT_TRUE(autocommit(client));
    EXPECT_EQ(raw.rows("SELECT 'child ' || parent FROM child UNION ALL "
                       "SELECT 'late_child ' || parent FROM late_child"),
              c.children);
  }
  // The same orphan rows are accepted on a connection that does not enforce foreign keys: the
  // failures above are the enforcement of the store's connection, not the tables' shape.
  raw.exec("INSERT INTO child VALUES (2); INSERT INTO late_child VALUES (2)");
}

// ---------------------------------------------------------------------------------------------
// The owned stream's tables.

TEST(FileSystemTables, ANameTakenByAnIndexFailsAndLeavesNoTable) {
  TempDir dir;
  // Tables and indexes share one namespace; CREATE TABLE IF NOT EXISTS skips a table of the
  // name but fails on an index of it. Each case fails at another of the three statements.
  struct Case {
    std::string taken;
  };
  for (const Case& c : {Case{"state_schemata"}, Case{"output_schemata"}, Case{"data"}}) {
    SCOPED_TRACE(c.taken);
    const std::filesystem::path path = dir / (c.taken + ".sqlite3");
    Raw raw(path);
    raw.exec("CREATE TABLE other (x INTEGER)");
    raw.exec("CREATE INDEX " + c.taken + " ON other (x)");
    FileSystem fs(path, format::AnyBinaryFormat::json(true), format::AnyBinaryFormat::json(true));
    Result<storage::OwnedAnyStreamPtr> s = run(fs.try_provide_owned_stream());
    EXPECT_EQ(error_text(s),
              "couldn't create tables: transaction failed: there is already an "
              "index named " +
                  c.taken);
    if (s) continue;
    const ProvideError* e = s.error().downcast<ProvideError>();
    ASSERT_NE(e, nullptr);
    const auto* tables_error = std::get_if<ProvideError::CouldntCreateTables>(&e->kind());
    ASSERT_NE(tables_error, nullptr);
    EXPECT_TRUE(std::holds_alternative<sqlite::TransactionError<std::monostate>::TransactionFailed>(
        tables_error->error.kind()));
    // The three tables are made in one transaction: the ones made before the failure are gone.
    EXPECT_EQ(tables(raw), std::vector<std::string>{"other"});
  }
}

// ---------------------------------------------------------------------------------------------
// A file locked by another connection: the store waits out its busy timeout, then fails with
// SQLite's "database is locked"; once the lock is gone the same call succeeds.

struct Timed {
  Result<storage::OwnedAnyStreamPtr> stream;
  std::chrono::steady_clock::duration took;
};

asio::awaitable<Timed> provide_timed(FileSystem fs) {
  const auto start = std::chrono::steady_clock::now();
  Result<storage::OwnedAnyStreamPtr> s = co_await fs.try_provide_owned_stream();
  co_return Timed{std::move(s), std::chrono::steady_clock::now() - start};
}

TEST(FileSystemLocks, ALockedFileIsWaitedForUpToTheBusyTimeout) {
  TempDir dir;
  struct Case {
    std::string lock;  // the other connection's statement
    std::string text;
  };
  const std::vector<Case> cases = {
      // Others may still read, so opening works; beginning the write transaction waits.
      {"BEGIN IMMEDIATE", "couldn't create tables: transaction not started: database is locked"},
      // Nobody else may even read: opening (which reads the schema) waits.
      {"BEGIN EXCLUSIVE", "couldn't create SQLite client: database is locked"},
  };
  std::vector<std::unique_ptr<Raw>> holders;
  std::vector<FileSystem> stores;
  for (const Case& c : cases) {
    const std::filesystem::path path = dir / (std::to_string(stores.size()) + ".sqlite3");
    holders.push_back(std::make_unique<Raw>(path));
    holders.back()->exec("CREATE TABLE other (x INTEGER)");
    holders.back()->exec(c.lock);
    stores.emplace_back(path, format::AnyBinaryFormat::json(true),
                        format::AnyBinaryFormat::json(true));
  }
  // The cases wait side by side.
  std::vector<std::future<Timed>> waits;
  for (const FileSystem& fs : stores) {
    waits.push_back(std::async(std::launch::async, [fs] { return run(provide_timed(fs)); }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].lock);
    Timed got = waits[i].get();
    EXPECT_EQ(error_text(got.stream), cases[i].text);
    // SQLite sleeps between retries until the timeout has passed in full; a tenth of slack
    // allows for a coarse clock.
    EXPECT_GE(got.took, std::chrono::milliseconds(sqlite::kBusyTimeoutMs * 9 / 10));
    if (!got.stream) {
      const ProvideError* e = got.stream.error().downcast<ProvideError>();
      ASSERT_NE(e, nullptr);
      // The client's error at the end of the chain holds SQLite's own code.
      const StdError* cause = e->source();
      while (cause != nullptr && cause->source() != nullptr) cause = cause->source();
      const auto* client_error = dynamic_cast<const ClientError*>(cause);
      ASSERT_NE(client_error, nullptr);
      ASSERT_NE(client_error->sqlite(), nullptr);
      EXPECT_EQ(client_error->sqlite()->primary_code(), SQLITE_BUSY);
    }
    holders[i]->exec("COMMIT");
    Result<storage::OwnedAnyStreamPtr> again = run(stores[i].try_provide_owned_stream());
    EXPECT_TRUE(again) << error_text(again);
  }
}

// A read on the awaiting thread does not wait for a lock: it fails at once and is run again on
// the worker, which waits for the lock up to the busy timeout. Each run answers the timeout it
// ran with; the first run of a read meets a lock.
TEST(ClientLocks, AReadHereFailsAtOnceAndIsRunAgainOnTheWorkerWithTheBusyTimeout) {
  TempDir dir;
  const std::filesystem::path path = dir / "locks.sqlite3";
  Raw(path).exec("CREATE TABLE t (x INTEGER)");
  Client client = open_client(path);
  std::vector<int> timeouts;
  auto read = [&timeouts](bool meets_lock) {
    return [&timeouts, meets_lock](Connection& c) -> Result<int, SqliteError> {
      timeouts.push_back(c.busy_timeout());
      if (meets_lock && timeouts.size() == 1) {
        return std::unexpected(SqliteError::from_code(SQLITE_BUSY, "database is locked"));
      }
      return c.busy_timeout();
    };
  };
  struct Step {
    bool meets_lock;
    std::vector<int> timeouts;  // of each run, in order
  };
  const std::vector<Step> steps = {
      {false, {0}},
      {true, {0, sqlite::kBusyTimeoutMs}},
      {false, {0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.meets_lock ? "meets a lock" : "meets no lock");
    timeouts.clear();
    // As the store reads: here when it can, else on the worker.
    auto command = read(step.meets_lock);
    std::optional<Result<int, ClientError>> got = client.try_call_here<int>(command);
    if (!got) got = run(client.call<int>(std::move(command)));
    ASSERT_TRUE(*got) << error_text(*got);
    EXPECT_EQ(timeouts, step.timeouts);
    // Commands queued for the worker always wait for locks.
    Result<int, ClientError> queued = run(client.call<int>(
        [](Connection& c) -> Result<int, SqliteError> { return c.busy_timeout(); }));
    ASSERT_TRUE(queued) << error_text(queued);
    EXPECT_EQ(*queued, sqlite::kBusyTimeoutMs);
  }
}

}  // namespace
}  // namespace vando
