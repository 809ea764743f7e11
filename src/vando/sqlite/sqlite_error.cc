/*
 * Builds the database layer's errors and renders them as text. The factories fix the message when
 * the error is made, so display and debug need no connection later; the two conversion kinds store
 * code 0. ClientError forwards to the SqliteError it holds, or reports the lost worker when it
 * holds none.
 */
#include "vando/sqlite/sqlite_error.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace vando::sqlite {

SqliteError SqliteError::from_connection(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the latest call on db, so this must run before another call on that
  // connection; without a connection the general text for rc is used.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqliteError(Kind::Sqlite, rc, message != nullptr ? message : sqlite3_errstr(rc));
}

SqliteError SqliteError::invalid_column_type(int column, std::string_view name,
                                             std::string_view found, std::string_view expected) {
  return SqliteError(
      Kind::InvalidColumnType, 0,
      fmt::format("column {} (\"{}\") holds {}, expected {}", column, name, found, expected));
}

SqliteError SqliteError::integer_out_of_range(std::string_view integer, std::string_view what) {
  return SqliteError(Kind::IntegerOutOfRange, 0,
                     fmt::format("integer {} is out of range for {}", integer, what));
}

void SqliteError::debug(std::string& out) const {
  switch (kind_) {
    case Kind::Sqlite:
      // The doubled brace is fmt's escape for one literal brace. The name depends on the code
      // alone, while message_ can describe the particular failure.
      fmt::format_to(std::back_inserter(out), "SqliteFailure {{ code: {}, name: ", code_);
      debug_quoted(out, sqlite3_errstr(code_));
      out.append(", message: ");
      debug_quoted(out, message_);
      out.append(" }");
      return;
    case Kind::InvalidColumnType:
      out.append("InvalidColumnType(");
      break;
    case Kind::IntegerOutOfRange:
      out.append("IntegerOutOfRange(");
      break;
  }
  debug_quoted(out, message_);
  out.push_back(')');
}

void ClientError::display(std::string& out) const {
  if (const auto* e = sqlite()) {
    e->display(out);
  } else {
    out.append("the database worker thread is gone");
  }
}

void ClientError::debug(std::string& out) const {
  if (const auto* e = sqlite()) {
    out.append("Sqlite(");
    e->debug(out);
    out.push_back(')');
  } else {
    out.append("WorkerGone");
  }
}

}  // namespace vando::sqlite
