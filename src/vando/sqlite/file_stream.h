// FileStream: the stream of a FileSystem provider over one SQLite database file.
//
// All database work goes through the stream's own client (connection and worker thread):
// reads run on the awaiting thread while the connection is idle and meets no lock held by
// another connection, everything else on the worker. The cursor is one atomic cell: reads of
// the cursor and moves of it are not one transaction, so cursor-moving operations (next, seek)
// on one stream are issued one at a time by the caller.
// Each schema is handled once per stream (stream_schemas.h): a read decodes with the schema
// read before from the same schema row, and reads that row only when it has not; a push
// serialises a schema envelope only when its source differs from the last push's.
// A read-only stream is opened with read-only flags; an owned stream may also push.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vando/format/binary_format.h"
#include "vando/sqlite/client.h"
#include "vando/sqlite/stream_layout.h"
#include "vando/sqlite/stream_schemas.h"
#include "vando/storage/stream.h"

namespace vando::sqlite {

class FileStream final : public storage::OwnedAnyStream {
 public:
  FileStream(Client client, format::AnyBinaryFormat data_format,
             format::AnyBinaryFormat schema_format)
      : client_(std::move(client)), data_format_(data_format), schema_format_(schema_format) {}

  const std::type_info& type() const noexcept override { return typeid(FileStream); }

  // The cursor; never touches the database.
  asio::awaitable<std::uint64_t> index() const override;
  // COUNT inside a Deferred transaction; errors are TransactionError texts.
  asio::awaitable<Result<std::uint64_t>> len() const override;
  // One primary-key lookup (and one more for a schema not read before); database errors are
  // returned as they are. An index whose row id does not fit SQLite's signed 64-bit integers
  // fails with the integer range error.
  asio::awaitable<Result<storage::MaybeRecord>> get(
      std::uint64_t index, const storage::ValueAndSchemaDeserialiseSeed& decoder) const override;
  asio::awaitable<Result<storage::MaybeRecord>> next(
      const storage::ValueAndSchemaDeserialiseSeed& decoder) const override;
  // len, then the bound check; a failing len is the Inner variant.
  asio::awaitable<Result<void, storage::StreamSeekError>> seek(
      std::uint64_t position) const override;
  asio::awaitable<Result<storage::MaybeRecord>> get_latest_state(
      const storage::ValueAndSchemaDeserialiseSeed& decoder) const override;
  // Encodes the four parts first (nothing is written on failure), then stores them in one
  // Immediate transaction; a schema equal to the latest row of its table is not stored again.
  asio::awaitable<Result<void>> push(serde::SerRef state, storage::PushedSchema state_schema,
                                     serde::SerRef output,
                                     storage::PushedSchema output_schema) const override;

 private:
  // How one kind of read finds an element: the statement that reads its value and its schema's
  // row id, and the statement that reads its value and its schema's bytes (for a schema not
  // read before), each with the same parameters; and the schemas read before from that table.
  struct ElementRead {
    std::string_view with_schema_id;
    std::string_view with_schema;
    std::shared_ptr<RowSchemaCache> schemas;
  };

  // The element at `index` (none: the read's statements take no parameter), decoded. The
  // operations that read one element return this coroutine as it is, without a frame of their
  // own.
  asio::awaitable<Result<storage::MaybeRecord>> read_element(
      const ElementRead& read, std::optional<std::uint64_t> index,
      const storage::ValueAndSchemaDeserialiseSeed& decoder) const;

  Client client_;
  mutable std::atomic<std::uint64_t> index_{0};
  format::AnyBinaryFormat data_format_;
  format::AnyBinaryFormat schema_format_;
  // Shared with the read commands, which may outlive a read that was abandoned.
  ElementRead outputs_{sql::kOutputAndSchemaIdOfElement, sql::kOutputOfElement,
                       std::make_shared<RowSchemaCache>()};
  ElementRead latest_states_{sql::kLatestStateAndSchemaId, sql::kLatestState,
                             std::make_shared<RowSchemaCache>()};
  mutable LastEnvelope last_state_schema_;
  mutable LastEnvelope last_output_schema_;
};

}  // namespace vando::sqlite
