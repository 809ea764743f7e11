// The asynchronous database client: one connection owned by one worker thread of its own.
//
// Commands are closures that receive the connection; they run on the worker one at a time, in
// the order they were queued (the queue is unbounded), and each answers its awaiting caller
// through a one-shot reply posted back to the caller's executor. No thread of the caller's
// runtime ever waits for SQLite. When the last handle to a client goes, the queue closes, the
// commands already queued finish, the connection is closed and the thread ends.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "vando/async/reply.h"
#include "vando/async/worker_thread.h"
#include "vando/error/result.h"
#include "vando/sqlite/connection.h"
#include "vando/sqlite/sqlite_error.h"

namespace vando::sqlite {

class Client {
 public:
  // Starts the worker and opens the connection on it; resumes once the connection is open.
  // Fails with the SQLite error of opening, or with the worker-gone error when no thread could
  // be started.
  static asio::awaitable<Result<Client, ClientError>> open(ConnectionSettings settings);

  // Runs `command(connection)` on the worker and resumes with what it returned; nothing when
  // the worker is gone.
  template <class F, class R = std::invoke_result_t<F&, Connection&>>
  asio::awaitable<std::optional<R>> run(F command) const {
    return async::receive_reply<R>(
        [shared = shared_, command = std::move(command)](async::Reply<R> reply) mutable {
          Connection* connection = shared->connection.get();
          // When the queue is closed the job is dropped with its reply, which answers nothing.
          shared->worker->post(
              [connection, command = std::move(command), reply = std::move(reply)]() mutable {
                reply.send(command(*connection));
              });
        });
  }

  // Runs a command that returns Result<T, SqliteError>; the worker-gone case and the SQLite
  // error both become ClientError.
  template <class T, class F>
  asio::awaitable<Result<T, ClientError>> call(F command) const {
    std::optional<Result<T, SqliteError>> answer = co_await run(std::move(command));
    if (!answer) co_return std::unexpected(ClientError::worker_gone());
    if (!*answer) co_return std::unexpected(ClientError(std::move(*answer).error()));
    if constexpr (std::is_void_v<T>) {
      co_return Result<void, ClientError>();
    } else {
      co_return std::move(**answer);
    }
  }

 private:
  struct Shared {
    // Declared first so that it is destroyed last: the worker outlives the connection it serves.
    std::unique_ptr<async::WorkerThread> worker;
    std::unique_ptr<Connection> connection;  // touched on the worker thread only
    ~Shared();
  };
  explicit Client(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace vando::sqlite
