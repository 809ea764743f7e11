#include "vando/sqlite/file_stream.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vando/error/basic_error.h"
#include "vando/sqlite/transaction.h"

namespace vando::sqlite {

using format::Bytes;
using storage::MaybeRecord;
using storage::StreamSeekError;
using storage::ValueAndSchemaDeserialiseSeed;

namespace {

struct StoredPair {
  Bytes value;
  // Shared: most reads return the schema the read before returned.
  std::shared_ptr<const Bytes> schema;
};

// The schema bytes this worker thread returned last. A worker serves one connection, and
// elements mostly share their schema, so a read usually hands the same bytes on again.
thread_local std::shared_ptr<const Bytes> t_last_schema;

std::shared_ptr<const Bytes> shared_schema(std::span<const std::uint8_t> bytes) {
  if (t_last_schema == nullptr || !std::ranges::equal(*t_last_schema, bytes)) {
    t_last_schema = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  }
  return t_last_schema;
}

// The first row of `statement` as two BLOBs, or nothing when it yields no row.
Result<std::optional<StoredPair>, SqliteError> read_pair(Connection& c, std::string_view statement,
                                                         std::optional<std::int64_t> row_id) {
  Statement stmt = VANDO_TRY(c.prepare_cached(statement));
  if (row_id) VANDO_TRY(stmt.bind_int64(1, *row_id));
  bool row = VANDO_TRY(stmt.step());
  if (!row) return std::optional<StoredPair>();
  std::span<const std::uint8_t> value = VANDO_TRY(stmt.column_blob(0));
  std::span<const std::uint8_t> schema = VANDO_TRY(stmt.column_blob(1));
  return std::optional<StoredPair>(
      StoredPair{Bytes(value.begin(), value.end()), shared_schema(schema)});
}

// The id of the schema row that describes `encoded`: the latest row's when its bytes are equal,
// else the id of a new row holding `encoded`.
Result<std::int64_t, SqliteError> schema_id(Connection& c, std::string_view latest,
                                            std::string_view insert,
                                            std::span<const std::uint8_t> encoded) {
  std::int64_t id = 1;
  {
    Statement stmt = VANDO_TRY(c.prepare_cached(latest));
    bool row = VANDO_TRY(stmt.step());
    if (row) {
      std::uint64_t latest_id = VANDO_TRY(stmt.column_uint64(0));
      std::span<const std::uint8_t> bytes = VANDO_TRY(stmt.column_blob(1));
      if (latest_id >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(SqliteError::integer_out_of_range(
            std::to_string(latest_id) + " + 1", "SQLite's signed 64-bit integers"));
      }
      if (std::ranges::equal(bytes, encoded)) return static_cast<std::int64_t>(latest_id);
      id = static_cast<std::int64_t>(latest_id) + 1;
    }
  }
  Statement stmt = VANDO_TRY(c.prepare_cached(insert));
  VANDO_TRY(stmt.bind_blob(":schema", encoded));
  VANDO_TRY(stmt.execute());
  return id;
}

}  // namespace

asio::awaitable<std::uint64_t> FileStream::index() const {
  co_return index_.load(std::memory_order_acquire);
}

asio::awaitable<Result<std::uint64_t>> FileStream::len() const {
  using Count = std::optional<std::uint64_t>;
  Result<Count, TransactionError<Count>> count = co_await with_read_transaction<Count>(
      client_, [](Connection& c) -> Result<Count, SqliteError> {
        Statement stmt = VANDO_TRY(c.prepare_cached(sql::kCount));
        bool row = VANDO_TRY(stmt.step());
        if (!row) return Count();
        std::uint64_t n = VANDO_TRY(stmt.column_uint64(0));
        return Count(n);
      });
  if (!count) co_return fail(std::move(count).error());
  // COUNT always yields one row.
  if (!*count) co_return fail(BasicVANDOError::from_static("Should always return 1 row"));
  co_return **count;
}

asio::awaitable<Result<MaybeRecord>> FileStream::get_data_and_schema(
    std::string_view statement, std::optional<std::int64_t> row_id,
    const ValueAndSchemaDeserialiseSeed& decoder) const {
  Result<std::optional<StoredPair>, ClientError> pair =
      co_await client_.call_here_or_queued<std::optional<StoredPair>>(
          [statement, row_id](Connection& c) { return read_pair(c, statement, row_id); });
  if (!pair) {
    // The database layer's error as it is: a SQLite error unwrapped from the client's.
    if (const SqliteError* e = pair.error().sqlite()) co_return fail(SqliteError(*e));
    co_return fail(std::move(pair).error());
  }
  if (!*pair) co_return MaybeRecord();
  const StoredPair& stored = **pair;
  Result<storage::AnyRecord> decoded = data_format_.with_deserialiser(
      stored.value, [&](serde::Deserializer& value) -> Result<storage::AnyRecord> {
        return decoder.deserialise_stored(value, {*stored.schema, schema_format_});
      });
  storage::AnyRecord record = VANDO_CO_TRY(std::move(decoded));
  co_return MaybeRecord(std::move(record));
}

asio::awaitable<Result<MaybeRecord>> FileStream::get(
    std::uint64_t index, const ValueAndSchemaDeserialiseSeed& decoder) const {
  // Row ids are SQLite's signed 64-bit integers: element i is row i + 1.
  if (index >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return fail(SqliteError::integer_out_of_range(std::to_string(index) + " + 1",
                                                     "SQLite's signed 64-bit integers"));
  }
  co_return co_await get_data_and_schema(sql::kOutputOfElement,
                                         static_cast<std::int64_t>(index) + 1, decoder);
}

asio::awaitable<Result<MaybeRecord>> FileStream::next(
    const ValueAndSchemaDeserialiseSeed& decoder) const {
  Result<MaybeRecord> record = co_await get(index_.load(std::memory_order_acquire), decoder);
  if (record && record->has_value()) {
    index_.store(index_.load(std::memory_order_acquire) + 1, std::memory_order_release);
  }
  co_return record;
}

asio::awaitable<Result<void, StreamSeekError>> FileStream::seek(std::uint64_t position) const {
  Result<std::uint64_t> length = co_await len();
  if (!length) co_return std::unexpected(StreamSeekError::inner(std::move(length).error()));
  if (position > *length) co_return std::unexpected(StreamSeekError::index_out_of_range(*length));
  index_.store(position, std::memory_order_release);
  co_return Result<void, StreamSeekError>();
}

asio::awaitable<Result<MaybeRecord>> FileStream::get_latest_state(
    const ValueAndSchemaDeserialiseSeed& decoder) const {
  co_return co_await get_data_and_schema(sql::kLatestState, std::nullopt, decoder);
}

asio::awaitable<Result<void>> FileStream::push(serde::SerRef state, serde::SerRef state_schema,
                                               serde::SerRef output,
                                               serde::SerRef output_schema) const {
  struct Encoded {
    Bytes state, state_schema, output, output_schema;
  };
  Encoded encoded;
  encoded.state = VANDO_CO_TRY(data_format_.serialise(state));
  encoded.state_schema = VANDO_CO_TRY(schema_format_.serialise(state_schema));
  encoded.output = VANDO_CO_TRY(data_format_.serialise(output));
  encoded.output_schema = VANDO_CO_TRY(schema_format_.serialise(output_schema));
  using Done = std::monostate;
  Result<Done, TransactionError<Done>> pushed = co_await with_transaction<Done>(
      client_, TransactionBehaviour::Immediate,
      [&encoded](Connection& c) -> Result<Done, SqliteError> {
        std::int64_t state_id = VANDO_TRY(
            schema_id(c, sql::kLatestStateSchema, sql::kInsertStateSchema, encoded.state_schema));
        std::int64_t output_id = VANDO_TRY(schema_id(
            c, sql::kLatestOutputSchema, sql::kInsertOutputSchema, encoded.output_schema));
        Statement insert = VANDO_TRY(c.prepare_cached(sql::kInsertElement));
        VANDO_TRY(insert.bind_blob(":state", encoded.state));
        VANDO_TRY(insert.bind_int64(":state_schema", state_id));
        VANDO_TRY(insert.bind_blob(":output", encoded.output));
        VANDO_TRY(insert.bind_int64(":output_schema", output_id));
        VANDO_TRY(insert.execute());
        return Done{};
      });
  if (!pushed) co_return fail(std::move(pushed).error());
  co_return Result<void>();
}

}  // namespace vando::sqlite
