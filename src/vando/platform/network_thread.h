// The process's one network thread: it drives every HTTPS exchange of the process, each a libcurl
// easy handle, through one libcurl multi handle (its socket interface, over an epoll set).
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
// Starting an exchange sends its request at once from the starting thread when nothing else is
// using the multi handle (the usual case): on a kept-open connection the request has left before
// start() returns, without waking the network thread. The thread waits for the network (answers,
// connections being made) and for libcurl's timers, reads the answers and finishes the
// exchanges; an exchange that ended while the starting thread drove libcurl (its answer already
// there when that thread, held up, ran again) is finished by the starting thread, without a
// round trip through the network thread. When the multi handle is busy, the exchange is handed
// to the thread instead; a cancel always is. Starting never waits for the network or for the
// thread.
//
// The thread is started by the first exchange (async::WorkerThread) and never stopped: exchanges
// may still be under way while the process ends. A child made by fork() has no such thread: its
// first exchange starts one of its own (the parent's connections, which it shares, are left
// alone).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vando/async/worker_thread.h"
#include "vando/platform/curl_library.h"

namespace vando::platform {

// One exchange for the network thread: an easy handle its owner has set up, and what to do once
// the transfer has ended. Exactly one of finish() and abandon() is called, once, with the handle
// out of the multi handle by then, and the exchange is destroyed right after: on the network
// thread, or on a thread starting an exchange when the transfer ended while that thread drove
// libcurl (never with a lock held). Either may run the awaiting side's continuation, which may
// start or cancel exchanges.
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
  // Starts `exchange`: on the calling thread when the multi handle is free, else on the thread.
  // From any thread, the network thread included.
  void start(std::unique_ptr<Exchange> exchange, std::shared_ptr<Cancellation> cancellation);

 private:
  friend class Cancellation;
  using Clock = std::chrono::steady_clock;

  // An exchange or a cancel handed to the thread.
  struct Handover {
    std::uint64_t id;
    std::unique_ptr<Exchange> exchange;  // null: cancel exchange `id`
    std::shared_ptr<Cancellation> cancellation;
  };
  // An exchange taken out of the multi handle, to be finished by the thread.
  struct Ended {
    std::unique_ptr<Exchange> exchange;
    CURLcode result;
    const char* abandoned;  // null: finished with `result`; else why it was abandoned
  };

  NetworkThread(const CurlLibrary& curl, CURLM* multi, int epoll, int wake);
  // The thread's loop: waits for the network, the timers or a wake-up, lets libcurl act on what
  // came, and finishes the exchanges that have ended.
  void run();
  // Asks the thread to look at its hand-overs and at `ended_`. From any thread.
  void wake();
  void hand_over(Handover handover);
  // Finishes (or abandons) each of `ended`, and empties it. With no lock held.
  static void finish(std::vector<Ended>& ended);
  // On the thread, before it waits: publishes when its wait ends (at libcurl's next timer at the
  // latest, see deadline_) and returns that time. Takes no lock.
  Clock::time_point publish_wait(Clock::time_point now);

  // REQUIRES: multi_mutex_ is held (the functions below, and every use of multi_).
  // Adds the exchange to the multi handle and lets libcurl start it.
  void add(std::uint64_t id, std::unique_ptr<Exchange> exchange,
           const std::shared_ptr<Cancellation>& cancellation);
  // Ends exchange `id`, when still running, as cancelled.
  void abort(std::uint64_t id);
  // Lets libcurl act on `socket` (CURL_SOCKET_TIMEOUT: on its timers), then takes out the
  // exchanges that have ended.
  void act(curl_socket_t socket, int events);
  // Lets libcurl act on its timers when they are due.
  void act_on_timers();
  // Whether the thread waits past libcurl's next timer, which a thread other than its own set,
  // and must be woken to see it.
  bool thread_must_look() const;
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);

  const CurlLibrary& curl_;
  CURLM* const multi_;
  const int epoll_;  // the sockets libcurl asks to watch, and wake_
  const int wake_;   // an eventfd
  std::unique_ptr<async::WorkerThread> worker_;
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex multi_mutex_;
  // The running exchanges by id (the id is their handle's CURLOPT_PRIVATE).
  std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> running_;
  // Ended and taken out of the multi handle, not yet finished: taken by whoever holds the lock
  // before it lets go of it.
  std::vector<Ended> ended_;
  // When libcurl wants to be called for its timers (max: never); written under multi_mutex_.
  // The thread reads it without the lock before it waits, so that it never waits for the lock
  // that a starting thread holds while it sends: it publishes waiting_until_, then reads
  // deadline_ again, while a starter writes deadline_, then reads waiting_until_ (all
  // sequentially consistent). Either the thread sees the starter's earlier deadline, or the
  // starter sees that the thread waits past it and wakes it.
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
  // When the thread's current wait ends; min while it is not waiting (it looks at deadline_ and
  // ended_ before it waits again). Written by the thread only.
  std::atomic<Clock::rep> waiting_until_{Clock::time_point::min().time_since_epoch().count()};

  std::mutex handover_mutex_;
  std::vector<Handover> handovers_;
};

}  // namespace vando::platform
