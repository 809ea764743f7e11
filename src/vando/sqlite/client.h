// The asynchronous database client: one connection served by one worker thread of its own.
//
// Commands are closures that receive the connection; they run on the worker one at a time, in
// the order they were queued (the queue is unbounded), and each answers its awaiting caller
// through a one-shot reply posted back to the caller's executor. No thread of the caller's
// runtime ever waits for SQLite: a command that may wait (a write that syncs to disk, a lock
// held by another connection) runs on the worker. A command that cannot wait may instead run on
// the awaiting thread while the connection is idle (run_here_or_queued, try_call_here), with no
// busy timeout; meeting a lock held by another connection, it is run again on the worker, which
// waits for the lock as any command does. The connection is never used by two threads at once.
// When the last handle to a client goes, the queue closes, the commands already queued finish,
// the connection is closed and the thread ends.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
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
          // When the queue is closed the job is dropped with its reply, which answers nothing.
          shared->worker->post([seat = shared->seat, command = std::move(command),
                                reply = std::move(reply)]() mutable {
            std::optional<R> answer;
            {
              std::lock_guard use(seat->in_use);
              Connection& connection = *seat->connection;
              connection.set_busy_timeout(kBusyTimeoutMs);
              answer.emplace(command(connection));
            }
            reply.send(std::move(*answer));
          });
        });
  }

  // Runs `command(connection)` on the calling thread when the connection is idle, with no busy
  // timeout, and returns its answer unless `met_lock(answer)` says it met a lock held by another
  // connection; otherwise (the connection is in use, or a lock was met) runs the command again
  // through run(). So the command must leave nothing behind when it meets a lock (a transaction
  // rolled back), and may be run twice. It must not wait for anything but SQLite's locks.
  template <class F, class MetLock, class R = std::invoke_result_t<F&, Connection&>>
  asio::awaitable<std::optional<R>> run_here_or_queued(F command, MetLock met_lock) const {
    if (std::optional<R> answer = try_run_here(command, met_lock)) co_return std::move(answer);
    co_return co_await run(std::move(command));
  }

  // Runs a command that returns Result<T, SqliteError>; the worker-gone case and the SQLite
  // error both become ClientError.
  template <class T, class F>
  asio::awaitable<Result<T, ClientError>> call(F command) const {
    std::optional<Result<T, SqliteError>> answer = co_await run(std::move(command));
    co_return client_result(std::move(answer));
  }

  // For a read that returns Result<T, SqliteError>, the first step of run_here_or_queued taken
  // by the caller: the command's answer on the calling thread, as call() gives it, or nothing
  // when the connection is in use or the command met a lock held by another connection; the
  // caller then awaits call(std::move(command)). A read that finishes here costs no coroutine
  // frame of the client's.
  template <class T, class F>
  std::optional<Result<T, ClientError>> try_call_here(F& command) const {
    auto met_lock = [](const Result<T, SqliteError>& answer) {
      return !answer && is_lock_conflict(answer.error());
    };
    std::optional<Result<T, SqliteError>> answer = try_run_here(command, met_lock);
    if (!answer) return std::nullopt;
    return client_result(std::move(answer));
  }

 private:
  // The first step of run_here_or_queued: the answer of `command` run on the calling thread, or
  // nothing when the connection is in use or the command met a lock. The worker sets the busy
  // timeout back before each command it runs.
  template <class F, class MetLock, class R = std::invoke_result_t<F&, Connection&>>
  std::optional<R> try_run_here(F& command, MetLock& met_lock) const {
    Seat& seat = *shared_->seat;
    std::unique_lock use(seat.in_use, std::try_to_lock);
    if (!use.owns_lock()) return std::nullopt;
    Connection& connection = *seat.connection;
    connection.set_busy_timeout(0);
    R answer = command(connection);
    if (met_lock(answer)) return std::nullopt;
    return answer;
  }

  template <class T>
  static Result<T, ClientError> client_result(std::optional<Result<T, SqliteError>> answer) {
    if (!answer) return std::unexpected(ClientError(ClientError::WorkerGone{}));
    if (!*answer) return std::unexpected(ClientError(std::move(*answer).error()));
    if constexpr (std::is_void_v<T>) {
      return Result<void, ClientError>();
    } else {
      return std::move(**answer);
    }
  }

  // The connection, used by one thread at a time: the worker, or an awaiting thread, each
  // holding `in_use` meanwhile. Shared with the worker's jobs, which may outlive the client's
  // last handle (when that handle goes on the worker itself).
  struct Seat {
    std::mutex in_use;
    std::unique_ptr<Connection> connection;
  };
  struct Shared {
    // Declared first so that it is destroyed last: the worker outlives the connection it serves.
    std::unique_ptr<async::WorkerThread> worker;
    std::shared_ptr<Seat> seat = std::make_shared<Seat>();
    ~Shared();
  };
  explicit Client(std::shared_ptr<Shared> shared) noexcept : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace vando::sqlite
