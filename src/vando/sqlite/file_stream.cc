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
  Result<Statement, SqliteError> stmt = c.prepare_cached(statement);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  if (row_id) {
    Result<void, SqliteError> bound = stmt->bind_int64(1, *row_id);
    if (!bound) return std::unexpected(std::move(bound).error());
  }
  Result<bool, SqliteError> row = stmt->step();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::optional<StoredPair>();
  Result<std::span<const std::uint8_t>, SqliteError> value = stmt->column_blob(0);
  if (!value) return std::unexpected(std::move(value).error());
  Result<std::span<const std::uint8_t>, SqliteError> schema = stmt->column_blob(1);
  if (!schema) return std::unexpected(std::move(schema).error());
  return std::optional<StoredPair>(
      StoredPair{Bytes(value->begin(), value->end()), shared_schema(*schema)});
}

// The id of the schema row that describes `encoded`: the latest row's when its bytes are equal,
// else the id of a new row holding `encoded`.
Result<std::int64_t, SqliteError> schema_id(Connection& c, std::string_view latest,
                                            std::string_view insert,
                                            std::span<const std::uint8_t> encoded) {
  std::int64_t id = 1;
  {
    Result<Statement, SqliteError> stmt = c.prepare_cached(latest);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    Result<bool, SqliteError> row = stmt->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (*row) {
      Result<std::uint64_t, SqliteError> latest_id = stmt->column_uint64(0);
      if (!latest_id) return std::unexpected(std::move(latest_id).error());
      Result<std::span<const std::uint8_t>, SqliteError> bytes = stmt->column_blob(1);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      if (*latest_id >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(SqliteError::integer_out_of_range(
            std::to_string(*latest_id) + " + 1", "SQLite's signed 64-bit integers"));
      }
      if (std::ranges::equal(*bytes, encoded)) return static_cast<std::int64_t>(*latest_id);
      id = static_cast<std::int64_t>(*latest_id) + 1;
    }
  }
  Result<Statement, SqliteError> stmt = c.prepare_cached(insert);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  Result<void, SqliteError> done = stmt->bind_blob(":schema", encoded);
  if (done) done = stmt->execute();
  if (!done) return std::unexpected(std::move(done).error());
  return id;
}

}  // namespace

asio::awaitable<std::uint64_t> FileStream::index() const {
  co_return index_.load(std::memory_order_acquire);
}

asio::awaitable<Result<std::uint64_t>> FileStream::len() const {
  using Count = std::optional<std::uint64_t>;
  Result<Count, TransactionError<Count>> count = co_await with_transaction<Count>(
      client_, TransactionBehaviour::Deferred, [](Connection& c) -> Result<Count, SqliteError> {
        Result<Statement, SqliteError> stmt = c.prepare_cached(sql::kCount);
        if (!stmt) return std::unexpected(std::move(stmt).error());
        Result<bool, SqliteError> row = stmt->step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) return Count();
        Result<std::uint64_t, SqliteError> n = stmt->column_uint64(0);
        if (!n) return std::unexpected(std::move(n).error());
        return Count(*n);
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
      co_await client_.call<std::optional<StoredPair>>(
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
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  co_return MaybeRecord(std::move(*decoded));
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
  {
    Result<Bytes> bytes = data_format_.serialise(state);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    encoded.state = std::move(*bytes);
    bytes = schema_format_.serialise(state_schema);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    encoded.state_schema = std::move(*bytes);
    bytes = data_format_.serialise(output);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    encoded.output = std::move(*bytes);
    bytes = schema_format_.serialise(output_schema);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    encoded.output_schema = std::move(*bytes);
  }
  using Done = std::monostate;
  Result<Done, TransactionError<Done>> pushed = co_await with_transaction<Done>(
      client_, TransactionBehaviour::Immediate,
      [&encoded](Connection& c) -> Result<Done, SqliteError> {
        Result<std::int64_t, SqliteError> state_id =
            schema_id(c, sql::kLatestStateSchema, sql::kInsertStateSchema, encoded.state_schema);
        if (!state_id) return std::unexpected(std::move(state_id).error());
        Result<std::int64_t, SqliteError> output_id = schema_id(
            c, sql::kLatestOutputSchema, sql::kInsertOutputSchema, encoded.output_schema);
        if (!output_id) return std::unexpected(std::move(output_id).error());
        Result<Statement, SqliteError> insert = c.prepare_cached(sql::kInsertElement);
        if (!insert) return std::unexpected(std::move(insert).error());
        Result<void, SqliteError> done = insert->bind_blob(":state", encoded.state);
        if (done) done = insert->bind_int64(":state_schema", *state_id);
        if (done) done = insert->bind_blob(":output", encoded.output);
        if (done) done = insert->bind_int64(":output_schema", *output_id);
        if (done) done = insert->execute();
        if (!done) return std::unexpected(std::move(done).error());
        return Done{};
      });
  if (!pushed) co_return fail(std::move(pushed).error());
  co_return Result<void>();
}

}  // namespace vando::sqlite
