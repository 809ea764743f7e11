// The database layer's errors: a failure reported by SQLite, a column that holds another type
// than the one read, an integer that does not fit; and the client's errors (its worker gone, or
// a database error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vando/error/error.h"
#include "vando/error/kind_error.h"

struct sqlite3;

namespace vando::sqlite {

class SqliteError final : public ErrorType<SqliteError> {
 public:
  static constexpr std::string_view kTypeName = "vando_sqlite::error::SqliteError";

  enum class Kind : std::uint8_t {
    // SQLite reported a failure: `code` is its extended result code.
    Sqlite,
    // A column holds another type than the one read.
    InvalidColumnType,
    // An integer does not fit the type it is converted to.
    IntegerOutOfRange,
  };

  // The failure of `rc` on `db`, with SQLite's message for it.
  static SqliteError from_connection(sqlite3* db, int rc);
  static SqliteError from_code(int rc, std::string message) {
    return SqliteError(Kind::Sqlite, rc, std::move(message));
  }
  // "column <i> (\"<name>\") holds <found>, expected BLOB" and the like.
  static SqliteError invalid_column_type(int column, std::string_view name, std::string_view found,
                                         std::string_view expected);
  // "integer <text> is out of range for <what>".
  static SqliteError integer_out_of_range(std::string_view integer, std::string_view what);

  Kind kind() const noexcept { return kind_; }
  // The extended result code (Kind::Sqlite), else 0.
  int code() const noexcept { return code_; }
  // The primary result code (the low 8 bits of the extended one).
  int primary_code() const noexcept { return code_ & 0xff; }
  const std::string& message() const noexcept { return message_; }

  // The message alone: SQLite's own ("no such table: data", "database is locked") or ours.
  void display(std::string& out) const override { out.append(message_); }
  // SqliteFailure { code: 1, name: "SQLITE_ERROR", message: "..." }, InvalidColumnType("..."),
  // IntegerOutOfRange("...").
  void debug(std::string& out) const override;

 private:
  SqliteError(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  std::string message_;
};

// Whether `error` is SQLite's report of a lock held by another connection (SQLITE_BUSY, in any
// of its extended forms): what waiting, or trying again later, may cure.
inline bool is_lock_conflict(const SqliteError& error) noexcept {
  return error.kind() == SqliteError::Kind::Sqlite && error.primary_code() == 5;  // SQLITE_BUSY
}

struct ClientErrorAlternatives {
  // The worker thread is gone: its queue is closed or it dropped the reply.
  struct WorkerGone {};
  using Kind = std::variant<WorkerGone, SqliteError>;
};

// What a database client reports: made from a WorkerGone or a SqliteError.
class ClientError final : public KindError<ClientError, ClientErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "vando_sqlite::client::ClientError";

  using KindError::KindError;

  // The database error, or null when the worker is gone.
  const SqliteError* sqlite() const noexcept { return std::get_if<SqliteError>(&kind_); }

  // "the database worker thread is gone", or the database error's text.
  void display(std::string& out) const override;
  // WorkerGone, or Sqlite(<debug>).
  void debug(std::string& out) const override;
  // Transparent: the database error's own cause (none), not the database error itself, whose
  // text this error already shows.
};

}  // namespace vando::sqlite
