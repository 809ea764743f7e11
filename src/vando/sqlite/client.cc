#include "vando/sqlite/client.h"

namespace vando::sqlite {

Client::Shared::~Shared() {
  if (worker == nullptr) return;
  // The connection is closed on its own thread, after every command queued before; then the
  // worker's destructor closes the queue and waits for the thread to end.
  worker->post([seat = std::move(seat)] {
    std::lock_guard use(seat->in_use);
    seat->connection.reset();
  });
  worker.reset();
}

asio::awaitable<Result<Client, ClientError>> Client::open(ConnectionSettings settings) {
  Result<std::unique_ptr<async::WorkerThread>> worker = async::WorkerThread::start();
  if (!worker) co_return std::unexpected(ClientError(ClientError::WorkerGone{}));
  auto shared = std::make_shared<Shared>();
  shared->worker = std::move(*worker);
  using Opened = Result<std::unique_ptr<Connection>, SqliteError>;
  // The job owns the settings: if the awaiting coroutine is abandoned, the job still runs.
  auto opening = async::receive_reply<Opened>(
      [&shared, settings = std::move(settings)](async::Reply<Opened> reply) mutable {
        shared->worker->post([settings = std::move(settings), reply = std::move(reply)]() mutable {
          reply.send(Connection::open(settings));
        });
      });
  std::optional<Opened> opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(ClientError(ClientError::WorkerGone{}));
  if (!*opened) co_return std::unexpected(ClientError(std::move(*opened).error()));
  // Stored from this thread: the worker has finished the opening job and runs nothing else yet.
  shared->seat->connection = std::move(**opened);
  co_return Client(std::move(shared));
}

}  // namespace vando::sqlite
