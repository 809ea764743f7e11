// The process's one network thread: it drives every HTTPS exchange of the process, each a libcurl
// easy handle, through one libcurl multi handle.
//
// The multi handle keeps the connections that finished exchanges leave open (libcurl's
// connection cache), so that the next exchange with the same host, port and TLS settings goes
// out on one of them without a new TCP connection and TLS handshake. libcurl reuses a connection
// only for a request whose TLS settings match the ones it was verified with (the CA file and
// path, the verification switches): a request that trusts another CA file gets a connection
// of its own. Before reusing an idle connection libcurl checks that the server has not closed
// it. A request sent on a reused connection that dies before any byte of the answer arrived is
// sent again by libcurl on another connection; only a failure on a reused connection is retried,
// so the retries end at the first new connection (and at 5 retries in any case). A request that
// received any part of its answer is never sent again.
//
// The multi handle and the running exchanges are touched only on the thread, in jobs queued to
// it (async::WorkerThread), so nothing of them is locked: starting an exchange and aborting one
// are such jobs. Between jobs the thread waits in curl_multi_poll, which a newly queued job
// interrupts (curl_multi_wakeup).
//
// The thread is started by the first exchange and never stopped: exchanges may still be under
// way while the process ends. A child made by fork() has no such thread: its first exchange
// starts one of its own (the parent's connections, which it shares, are left alone).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "vando/async/worker_thread.h"
#include "vando/platform/curl_library.h"

namespace vando::platform {

// One exchange for the network thread: an easy handle its owner has set up, and what to do once
// the transfer has ended. Exactly one of finish() and abandon() is called, once, on the network
// thread, with the handle out of the multi handle by then; the exchange is destroyed right
// after. Either may run the awaiting side's continuation, which may start or cancel other
// exchanges (that only queues jobs).
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The easy handle, set up for the transfer. The network thread sets its CURLOPT_PRIVATE.
  virtual CURL* handle() const noexcept = 0;
  // The transfer has ended with libcurl's `result` (CURLE_OK or how it failed).
  virtual void finish(CURLcode result) = 0;
  // The transfer was ended without libcurl's result, or never started: "request cancelled"
  // (Cancellation::cancel), or the multi handle's failure in words.
  virtual void abandon(std::string why) = 0;
};

class NetworkThread;

// Aborts one exchange, from any thread. Made by NetworkThread::cancellation before the exchange
// is started, shared by the awaiting side and the thread.
class Cancellation {
 public:
  // The exchange ends at once as cancelled (an HTTP/1.1 connection carrying it is closed, not
  // kept); other exchanges go on. Any time: before the exchange started (it then never starts),
  // or after it ended (nothing happens). Never blocks.
  void cancel();

 private:
  friend class NetworkThread;
  Cancellation(NetworkThread& thread, std::uint64_t id) : thread_(thread), id_(id) {}

  NetworkThread& thread_;
  const std::uint64_t id_;
  std::atomic<bool> cancelled_{false};
};

class NetworkThread {
 public:
  // The network thread of this process, started on the first call (which also loads libcurl).
  // Null, with the reason in `why` ("couldn't load libcurl: ..." or "couldn't start the network
  // thread: ..."), when it cannot be started; a later call tries again.
  static NetworkThread* get(std::string& why);

  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  const CurlLibrary& curl() const noexcept { return curl_; }

  // The handle that aborts the exchange about to be started with it.
  std::shared_ptr<Cancellation> cancellation();
  // Queues `exchange` to be started on the thread.
  void start(std::unique_ptr<Exchange> exchange, std::shared_ptr<Cancellation> cancellation);

 private:
  friend class Cancellation;

  NetworkThread(const CurlLibrary& curl, CURLM* multi, std::unique_ptr<async::WorkerThread> worker)
      : curl_(curl), multi_(multi), worker_(std::move(worker)) {}

  // Queues `job` and interrupts the thread's wait. From any thread, the network thread included.
  void post(async::WorkerThread::Job job);
  // One round of the thread's loop: lets libcurl move every transfer on, finishes those that
  // have ended, waits for the network or a job, and queues the next round behind the jobs.
  void step();
  // On the thread: ends the exchange `id` as cancelled, when it is still running.
  void abort(std::uint64_t id);
  // On the thread: ends every running exchange with `why` (the multi handle failed).
  void abandon_all(const char* why);

  const CurlLibrary& curl_;
  CURLM* const multi_;
  std::unique_ptr<async::WorkerThread> worker_;
  std::atomic<std::uint64_t> next_id_{1};
  // The running exchanges by id (the id is their handle's CURLOPT_PRIVATE). Thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> running_;
};

}  // namespace vando::platform
