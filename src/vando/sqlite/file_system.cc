/*
 * Opens SQLite-backed streams and turns a failure to open one into a ProvideError that keeps its
 * cause. Both provide calls follow one path: open a Client with the flags for that kind of access,
 * wrap a failure, then move the client into a FileStream with the two formats. The owned path adds
 * a format check before the open and a table-creating transaction after it, so its stream exists
 * only once both have succeeded. The rest renders errors and settings as text and carries paths
 * through serde as UTF-8 strings.
 */
#include "vando/sqlite/file_system.h"

#include <sqlite3.h>

#include <memory>

#include "vando/serde/impls.h"
#include "vando/serde/ser.h"
#include "vando/sqlite/file_stream.h"
#include "vando/sqlite/stream_layout.h"

namespace vando::sqlite {

void ProvideError::display(std::string& out) const {
  if (std::holds_alternative<UnreadableSchemaFormat>(kind_)) {
    out.append(
        "schemas stored in the compact binary format cannot be read back: use a JSON schema "
        "format");
  } else if (const auto* e = std::get_if<CouldntCreateClient>(&kind_)) {
    display_cause(out, "couldn't create SQLite client: ", e->error);
  } else {
    display_cause(out, "couldn't create tables: ", std::get<CouldntCreateTables>(kind_).error);
  }
}

void ProvideError::debug(std::string& out) const {
  if (std::holds_alternative<UnreadableSchemaFormat>(kind_)) {
    out.append("UnreadableSchemaFormat");
    return;
  }
  if (const auto* e = std::get_if<CouldntCreateClient>(&kind_)) {
    out.append("CouldntCreateClient(");
    e->error.debug(out);
  } else {
    out.append("CouldntCreateTables(");
    std::get<CouldntCreateTables>(kind_).error.debug(out);
  }
  out.push_back(')');
}

// The pointer refers into kind_, so it is valid only while this error lives and is not reassigned.
// A refused schema format has no cause and gives null.
const StdError* ProvideError::source() const noexcept {
  if (const auto* e = std::get_if<CouldntCreateClient>(&kind_)) return &e->error;
  if (const auto* e = std::get_if<CouldntCreateTables>(&kind_)) return &e->error;
  return nullptr;
}

namespace {

ConnectionSettings settings(const std::filesystem::path& path, int flags) {
  return ConnectionSettings{path.string(), flags};
}

void debug_format(std::string& out, const format::AnyBinaryFormat& f) {
  if (const auto* json = std::get_if<format::JsonBinaryFormat>(&f.format)) {
    out.append(json->pretty ? "Json(JsonBinaryFormat { pretty: true })"
                            : "Json(JsonBinaryFormat { pretty: false })");
  } else {
    out.append(std::get<format::SerdeBinaryFormat>(f.format).little_endian
                   ? "Serde(SerdeBinaryFormat { little_endian: true })"
                   : "Serde(SerdeBinaryFormat { little_endian: false })");
  }
}

}  // namespace

asio::awaitable<Result<storage::AnyStreamPtr>> FileSystem::try_provide_stream() const {
  // Without SQLITE_OPEN_CREATE a missing file is an error here, not a new empty database.
  // FULLMUTEX puts the connection in serialised mode, since a stream's reads may run on the
  // awaiting thread and its other work on the client's worker.
  Result<Client, ClientError> client =
      co_await Client::open(settings(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX));
  if (!client) {
    co_return fail(ProvideError(ProvideError::CouldntCreateClient{std::move(client).error()}));
  }
  co_return std::make_unique<FileStream>(std::move(*client), data_binary_format,
                                         schema_binary_format);
}

asio::awaitable<Result<storage::OwnedAnyStreamPtr>> FileSystem::try_provide_owned_stream() const {
  // Must come before the open: with SQLITE_OPEN_CREATE, a stream that is then refused could leave
  // a new file behind.
  if (std::holds_alternative<format::SerdeBinaryFormat>(schema_binary_format.format)) {
    co_return fail(ProvideError(ProvideError::UnreadableSchemaFormat{}));
  }
  Result<Client, ClientError> client = co_await Client::open(
      settings(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX));
  if (!client) {
    co_return fail(ProvideError(ProvideError::CouldntCreateClient{std::move(client).error()}));
  }
  // Immediate takes the write lock at the start, so two openers of a new file create the tables
  // one after the other, and IF NOT EXISTS makes the second run change nothing. VANDO_TRY leaves
  // the lambda at the first statement that fails.
  Result<std::monostate, TransactionError<std::monostate>> created =
      co_await with_transaction<std::monostate>(
          *client, TransactionBehaviour::Immediate,
          [](Connection& c) -> Result<std::monostate, SqliteError> {
            for (const char* statement : sql::kCreateTables) {
              VANDO_TRY(c.execute_uncached(statement));
            }
            return std::monostate{};
          });
  if (!created) {
    // Dropping the client here ends its worker and closes the connection.
    co_return fail(ProvideError(ProvideError::CouldntCreateTables{std::move(created).error()}));
  }
  co_return std::make_unique<FileStream>(std::move(*client), data_binary_format,
                                         schema_binary_format);
}

Result<void> FileSystem::serialize(serde::Serializer& s) const {
  return serde::Serialize<FileSystem>::serialize(*this, s);
}

void FileSystem::debug(std::string& out) const {
  out.append("FileSystem { path: ");
  debug_quoted(out, path.string());
  out.append(", data_binary_format: ");
  debug_format(out, data_binary_format);
  out.append(", schema_binary_format: ");
  debug_format(out, schema_binary_format);
  out.append(" }");
}

}  // namespace vando::sqlite

vando::Result<void> vando::serde::Serialize<std::filesystem::path>::serialize(
    const std::filesystem::path& path, Serializer& s) {
  // The check runs on the raw native bytes before the serializer is called, so a path that fails
  // it writes nothing.
  const std::string& text = path.native();
  if (!is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    return fail(SerCustomError("path contains invalid UTF-8 characters"));
  }
  return s.serialize_str(text);
}

vando::Result<std::filesystem::path> vando::serde::Deserialize<std::filesystem::path>::deserialize(
    Deserializer& d) {
  std::string text = VANDO_TRY(Deserialize<std::string>::deserialize(d));
  return std::filesystem::path(std::move(text));
}
