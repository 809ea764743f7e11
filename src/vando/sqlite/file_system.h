// FileSystem: the storage provider that keeps a stream in one SQLite database file, and
// ProvideError, its ways of failing.
//
// The file holds three tables (stream_layout.h): the state schemas, the output schemas (each row
// one schema envelope encoded by `schema_binary_format`) and the elements (`data`: state and
// output encoded by `data_binary_format`, with the ids of their schema rows). Rows are only ever
// appended: element i is the `data` row with id i + 1.
//
// Every call opens a new connection on a worker thread of its own; the provider itself holds
// no resource and can be copied, serialised and rebuilt at will.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <variant>

#include "vando/error/kind_error.h"
#include "vando/format/binary_format.h"
#include "vando/serde/shape.h"
#include "vando/sqlite/sqlite_error.h"
#include "vando/sqlite/transaction.h"
#include "vando/storage/stream.h"

namespace vando::sqlite {

struct ProvideErrorAlternatives {
  // The database could not be opened.
  struct CouldntCreateClient {
    ClientError error;
  };
  // The tables could not be created.
  struct CouldntCreateTables {
    TransactionError<std::monostate> error;
  };
  // The schema format cannot be read back (the compact binary one): an owned stream would store
  // elements that no reader can decode.
  struct UnreadableSchemaFormat {};
  using Kind = std::variant<CouldntCreateClient, CouldntCreateTables, UnreadableSchemaFormat>;
};

class ProvideError final : public KindError<ProvideError, ProvideErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "vando_sqlite::provider::ProvideError";

  using KindError::KindError;

  // "couldn't create SQLite client: <cause>" / "couldn't create tables: <cause>"
  void display(std::string& out) const override;
  // CouldntCreateClient(<debug>) / CouldntCreateTables(<debug>)
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

class FileSystem final : public storage::StorageProvider {
 public:
  FileSystem() = default;
  FileSystem(std::filesystem::path path, format::AnyBinaryFormat data_binary_format,
             format::AnyBinaryFormat schema_binary_format)
      : path(std::move(path)),
        data_binary_format(data_binary_format),
        schema_binary_format(schema_binary_format) {}

  // The database file; relative to the working directory when relative.
  std::filesystem::path path;
  // Encodes state and output values.
  format::AnyBinaryFormat data_binary_format = format::AnyBinaryFormat::json(true);
  // Encodes schema envelopes.
  format::AnyBinaryFormat schema_binary_format = format::AnyBinaryFormat::json(true);

  const std::type_info& type() const noexcept override { return typeid(FileSystem); }
  // A read-only stream on the file; no table is created and nothing is read, so a database
  // without the tables still yields a stream. Never answers nothing.
  asio::awaitable<Result<storage::AnyStreamPtr>> try_provide_stream() const override;
  // The owned stream: opens (creating the file if needed) and creates the tables in one
  // Immediate transaction. Existing rows stay: a second stream continues the first's. Refused
  // (UnreadableSchemaFormat, before the file is touched) when `schema_binary_format` is the
  // compact binary format, whose stored schemas cannot be read back.
  asio::awaitable<Result<storage::OwnedAnyStreamPtr>> try_provide_owned_stream() const override;

  Result<void> serialize(serde::Serializer& s) const override;
  // FileSystem { path: "...", data_binary_format: Json { pretty: true }, ... }
  void debug(std::string& out) const override;

  friend bool operator==(const FileSystem& a, const FileSystem& b) {
    return a.path == b.path && a.data_binary_format == b.data_binary_format &&
           a.schema_binary_format == b.schema_binary_format;
  }
};

constexpr auto serde_shape(serde::ShapeOf<FileSystem>) {
  return serde::struct_shape(
      "FileSystem", serde::field("path", &FileSystem::path),
      serde::field("data_binary_format", &FileSystem::data_binary_format),
      serde::field("schema_binary_format", &FileSystem::schema_binary_format));
}

}  // namespace vando::sqlite

// A path is written as a string; one that is not valid UTF-8 fails with "path contains invalid
// UTF-8 characters". Read from a string.
template <>
struct vando::serde::Serialize<std::filesystem::path> {
  static Result<void> serialize(const std::filesystem::path& path, Serializer& s);
};
template <>
struct vando::serde::Deserialize<std::filesystem::path> {
  static Result<std::filesystem::path> deserialize(Deserializer& d);
};
