// with_transaction: runs a body on a client's worker inside one SQLite transaction, and
// TransactionError, the ways that can fail.
//
// Whatever happens, the transaction is finished (committed or rolled back) before the command
// ends, so no transaction stays open on the connection between commands. The statements that
// begin and end transactions are compiled once per connection, like every other statement of
// the store, and each is reset as soon as it has run.
#pragma once

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vando/error/kind_error.h"
#include "vando/error/result.h"
#include "vando/sqlite/client.h"
#include "vando/sqlite/sqlite_error.h"

namespace vando::sqlite {

// How the transaction opens: "BEGIN DEFERRED", "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE".
enum class TransactionBehaviour : std::uint8_t { Deferred, Immediate, Exclusive };

namespace detail {
const char* begin_statement(TransactionBehaviour behaviour) noexcept;
inline void debug_value(std::string& out, std::monostate) { out.append("()"); }
template <class T>
  requires std::is_arithmetic_v<T>
void debug_value(std::string& out, T value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}
template <class T>
  requires(!std::is_arithmetic_v<T>)
void debug_value(std::string& out, const T&) {
  out.append("..");
}
}  // namespace detail

// T: the type of the body's value (std::monostate for none).
template <class T>
struct TransactionErrorAlternatives {
  // The transaction could not begin: the worker is gone, or the BEGIN statement failed.
  struct TransactionNotStarted {
    ClientError error;
  };
  // The body failed; the transaction was rolled back.
  struct TransactionFailed {
    SqliteError error;
  };
  // The body succeeded but COMMIT failed.
  struct ErrorOnCommit {
    T value;
    SqliteError error;
  };
  // The body failed and so did ROLLBACK.
  struct ErrorOnRollback {
    SqliteError transaction_error;
    SqliteError rollback_error;
  };
  using Kind =
      std::variant<TransactionNotStarted, TransactionFailed, ErrorOnCommit, ErrorOnRollback>;
};

template <class T>
class TransactionError final
    : public KindError<TransactionError<T>, TransactionErrorAlternatives<T>> {
  using Base = KindError<TransactionError<T>, TransactionErrorAlternatives<T>>;

 public:
  static constexpr std::string_view kTypeName = "vando_sqlite::transaction::TransactionError";

  // The alternatives, named here for the texts below (the base is dependent on T).
  using typename Base::ErrorOnCommit;
  using typename Base::ErrorOnRollback;
  using typename Base::TransactionFailed;
  using typename Base::TransactionNotStarted;

  using Base::Base;

  // "transaction not started: ", "transaction failed: ", "error committing transaction: " or
  // "error rolling back transaction: ", then the cause's text.
  void display(std::string& out) const override {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, TransactionNotStarted>) {
            display_cause(out, "transaction not started: ", v.error);
          } else if constexpr (std::is_same_v<V, TransactionFailed>) {
            display_cause(out, "transaction failed: ", v.error);
          } else if constexpr (std::is_same_v<V, ErrorOnCommit>) {
            display_cause(out, "error committing transaction: ", v.error);
          } else {
            display_cause(out, "error rolling back transaction: ", v.rollback_error);
          }
        },
        this->kind_);
  }
  void debug(std::string& out) const override {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, TransactionNotStarted>) {
            out.append("TransactionNotStarted(");
            v.error.debug(out);
            out.push_back(')');
          } else if constexpr (std::is_same_v<V, TransactionFailed>) {
            out.append("TransactionFailed(");
            v.error.debug(out);
            out.push_back(')');
          } else if constexpr (std::is_same_v<V, ErrorOnCommit>) {
            out.append("ErrorOnCommit { value: ");
            detail::debug_value(out, v.value);
            out.append(", error: ");
            v.error.debug(out);
            out.append(" }");
          } else {
            out.append("ErrorOnRollback { transaction_error: ");
            v.transaction_error.debug(out);
            out.append(", rollback_error: ");
            v.rollback_error.debug(out);
            out.append(" }");
          }
        },
        this->kind_);
  }
  const StdError* source() const noexcept override {
    return std::visit(
        [](const auto& v) -> const StdError* {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, ErrorOnRollback>) {
            return &v.rollback_error;
          } else {
            return &v.error;
          }
        },
        this->kind_);
  }
};

namespace detail {

// The command that runs `body` inside a transaction opened with `behaviour`.
template <class T, class Body>
auto transaction_command(TransactionBehaviour behaviour, Body body) {
  using Error = TransactionError<T>;
  using Answer = Result<T, Error>;
  return [behaviour, body = std::move(body)](Connection& c) mutable -> Answer {
    Result<void, SqliteError> begun = c.execute_cached(detail::begin_statement(behaviour));
    if (!begun) {
      return std::unexpected(
          Error(typename Error::TransactionNotStarted{ClientError(std::move(begun).error())}));
    }
    Result<T, SqliteError> value = body(c);
    if (value) {
      Result<void, SqliteError> committed = c.execute_cached("COMMIT");
      if (committed) return std::move(*value);
      // A failed COMMIT can leave the transaction open (SQLITE_BUSY); end it here.
      (void)c.execute_cached("ROLLBACK");
      return std::unexpected(
          Error(typename Error::ErrorOnCommit{std::move(*value), std::move(committed).error()}));
    }
    Result<void, SqliteError> rolled_back = c.execute_cached("ROLLBACK");
    if (rolled_back) {
      return std::unexpected(Error(typename Error::TransactionFailed{std::move(value).error()}));
    }
    return std::unexpected(Error(
        typename Error::ErrorOnRollback{std::move(value).error(), std::move(rolled_back).error()}));
  };
}

template <class T>
Result<T, TransactionError<T>> transaction_answer(
    std::optional<Result<T, TransactionError<T>>> answer) {
  using Error = TransactionError<T>;
  if (!answer)
    return std::unexpected(
        Error(typename Error::TransactionNotStarted{ClientError(ClientError::WorkerGone{})}));
  return std::move(*answer);
}

}  // namespace detail

// Runs `body(connection)` (returning Result<T, SqliteError>) on the client's worker inside a
// transaction opened with `behaviour`: COMMIT after a value, ROLLBACK after an error.
template <class T, class Body>
asio::awaitable<Result<T, TransactionError<T>>> with_transaction(const Client& client,
                                                                 TransactionBehaviour behaviour,
                                                                 Body body) {
  // Named, not built inside the co_await expression: g++ 12 destroys a capturing lambda made
  // there twice, which frees what the body owns while the worker still holds it.
  auto command = detail::transaction_command<T>(behaviour, std::move(body));
  auto answer = co_await client.run(std::move(command));
  co_return detail::transaction_answer<T>(std::move(answer));
}

// The same for a body that only reads, in a Deferred transaction: run on the awaiting thread
// when the connection is idle (Client::run_here_or_queued), and on the worker when it is in use
// or the transaction met a lock held by another connection (then rolled back, and run again).
// The body may run twice.
template <class T, class Body>
asio::awaitable<Result<T, TransactionError<T>>> with_read_transaction(const Client& client,
                                                                      Body body) {
  using Error = TransactionError<T>;
  auto command = detail::transaction_command<T>(TransactionBehaviour::Deferred, std::move(body));
  auto met_lock = [](const Result<T, Error>& answer) {
    if (answer) return false;
    const SqliteError* cause = nullptr;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, typename Error::TransactionNotStarted>) {
            cause = v.error.sqlite();
          } else if constexpr (std::is_same_v<V, typename Error::ErrorOnRollback>) {
            cause = &v.transaction_error;
          } else {
            cause = &v.error;
          }
        },
        answer.error().kind());
    return cause != nullptr && is_lock_conflict(*cause);
  };
  auto answer = co_await client.run_here_or_queued(std::move(command), met_lock);
  co_return detail::transaction_answer<T>(std::move(answer));
}

}  // namespace vando::sqlite
