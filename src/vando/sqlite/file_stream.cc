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

// An element's value as a read found it, with its schema: read before (`schema`), or as bytes.
struct StoredElement {
  Bytes value;
  // The schema's row id, when the element names one.
  std::optional<std::int64_t> schema_id;
  ValueAndSchemaDeserialiseSeed::ReadSchemaPtr schema;
  Bytes schema_bytes;  // when `schema` is null
};

// The element that `read`'s statements find with `row_id` (none: no parameter), or nothing
// when they yield no row. When its schema row was read before by a decoder of class `decoder`,
// only the value is read; otherwise the value and the schema's bytes, through the statement of
// the stored layout, which also reports every bad cell (the first statement's failures are not
// reported: that statement reads them again).
Result<std::optional<StoredElement>, SqliteError> read_stored_element(
    Connection& c, std::string_view with_schema_id, std::string_view with_schema,
    std::optional<std::int64_t> row_id, const RowSchemaCache& schemas,
    const std::type_info& decoder) {
  Statement first = VANDO_TRY(c.prepare_cached(with_schema_id));
  if (row_id) VANDO_TRY(first.bind_int64(1, *row_id));
  bool row = VANDO_TRY(first.step());
  if (!row) return std::optional<StoredElement>();
  StoredElement element;
  if (Result<std::int64_t, SqliteError> id = first.column_int64(1)) {
    element.schema_id = *id;
    element.schema = schemas.find(*id, decoder);
    if (element.schema != nullptr) {
      if (Result<std::span<const std::uint8_t>, SqliteError> value = first.column_blob(0)) {
        element.value.assign(value->begin(), value->end());
        return std::optional<StoredElement>(std::move(element));
      }
      element.schema = nullptr;
    }
  }
  // `first` stays open until the end: both statements read in one implicit read transaction,
  // so the second finds the same row even where it looks for the latest one.
  Statement second = VANDO_TRY(c.prepare_cached(with_schema));
  if (row_id) VANDO_TRY(second.bind_int64(1, *row_id));
  row = VANDO_TRY(second.step());
  if (!row) return std::optional<StoredElement>();
  std::span<const std::uint8_t> value = VANDO_TRY(second.column_blob(0));
  std::span<const std::uint8_t> schema = VANDO_TRY(second.column_blob(1));
  element.value.assign(value.begin(), value.end());
  element.schema_bytes.assign(schema.begin(), schema.end());
  return std::optional<StoredElement>(std::move(element));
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

asio::awaitable<Result<MaybeRecord>> FileStream::read_element(
    const ElementRead& read, std::optional<std::uint64_t> index,
    const ValueAndSchemaDeserialiseSeed& decoder) const {
  std::optional<std::int64_t> row_id;
  if (index) {
    // Row ids are SQLite's signed 64-bit integers: element i is row i + 1.
    if (*index >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      co_return fail(SqliteError::integer_out_of_range(std::to_string(*index) + " + 1",
                                                       "SQLite's signed 64-bit integers"));
    }
    row_id = static_cast<std::int64_t>(*index) + 1;
  }
  const std::type_info* decoder_class = &typeid(decoder);
  auto command = [with_schema_id = read.with_schema_id, with_schema = read.with_schema, row_id,
                  schemas = read.schemas, decoder_class](Connection& c) {
    return read_stored_element(c, with_schema_id, with_schema, row_id, *schemas, *decoder_class);
  };
  // Here while the connection is idle; otherwise, or when the read met a lock, on the worker.
  std::optional<Result<std::optional<StoredElement>, ClientError>> answer =
      client_.try_call_here<std::optional<StoredElement>>(command);
  if (!answer) {
    // Named before it is awaited: the command owns a shared pointer (a g++ 12 fault otherwise).
    auto queued = client_.call<std::optional<StoredElement>>(std::move(command));
    answer = co_await std::move(queued);
  }
  Result<std::optional<StoredElement>, ClientError>& element = *answer;
  if (!element) {
    // The database layer's error as it is: a SQLite error unwrapped from the client's.
    if (const SqliteError* e = element.error().sqlite()) co_return fail(SqliteError(*e));
    co_return fail(std::move(element).error());
  }
  if (!*element) co_return MaybeRecord();
  StoredElement& stored = **element;
  Result<schema::AnyRecord> decoded = data_format_.with_deserialiser(
      stored.value, [&](serde::Deserializer& value) -> Result<schema::AnyRecord> {
        if (stored.schema == nullptr) {
          stored.schema = VANDO_TRY(decoder.read_schema({stored.schema_bytes, schema_format_}));
          if (stored.schema_id) read.schemas->add(*stored.schema_id, *decoder_class, stored.schema);
        }
        return decoder.deserialise_value(value, *stored.schema);
      });
  schema::AnyRecord record = VANDO_CO_TRY(std::move(decoded));
  co_return MaybeRecord(std::move(record));
}

asio::awaitable<Result<MaybeRecord>> FileStream::get(
    std::uint64_t index, const ValueAndSchemaDeserialiseSeed& decoder) const {
  return read_element(outputs_, index, decoder);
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
  if (!length)
    co_return std::unexpected(StreamSeekError(StreamSeekError::Inner{std::move(length).error()}));
  if (position > *length)
    co_return std::unexpected(StreamSeekError(StreamSeekError::IndexOutOfRange{*length}));
  index_.store(position, std::memory_order_release);
  co_return Result<void, StreamSeekError>();
}

asio::awaitable<Result<MaybeRecord>> FileStream::get_latest_state(
    const ValueAndSchemaDeserialiseSeed& decoder) const {
  return read_element(latest_states_, std::nullopt, decoder);
}

asio::awaitable<Result<void>> FileStream::push(serde::SerRef state,
                                               storage::PushedSchema state_schema,
                                               serde::SerRef output,
                                               storage::PushedSchema output_schema) const {
  struct Encoded {
    Bytes state;
    std::shared_ptr<const Bytes> state_schema;
    Bytes output;
    std::shared_ptr<const Bytes> output_schema;
  };
  Encoded encoded;
  encoded.state = VANDO_CO_TRY(data_format_.serialise(state));
  encoded.state_schema = VANDO_CO_TRY(last_state_schema_.serialise(state_schema, schema_format_));
  encoded.output = VANDO_CO_TRY(data_format_.serialise(output));
  encoded.output_schema =
      VANDO_CO_TRY(last_output_schema_.serialise(output_schema, schema_format_));
  using Done = std::monostate;
  Result<Done, TransactionError<Done>> pushed = co_await with_transaction<Done>(
      client_, TransactionBehaviour::Immediate,
      [&encoded](Connection& c) -> Result<Done, SqliteError> {
        std::int64_t state_id = VANDO_TRY(
            schema_id(c, sql::kLatestStateSchema, sql::kInsertStateSchema, *encoded.state_schema));
        std::int64_t output_id = VANDO_TRY(schema_id(
            c, sql::kLatestOutputSchema, sql::kInsertOutputSchema, *encoded.output_schema));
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
