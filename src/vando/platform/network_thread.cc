#include "vando/platform/network_thread.h"

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vando::platform {

namespace {

// How long the thread waits in curl_multi_poll when nothing is running (a queued job ends the
// wait at once), and at most while transfers are under way (libcurl shortens it to its own
// timers).
constexpr int kIdleWaitMs = 60'000;
constexpr int kBusyWaitMs = 1'000;
// After the multi handle failed to wait: a pause, so that a failure that repeats does not spin.
constexpr auto kAfterFailure = std::chrono::milliseconds(10);

constexpr const char* kCancelled = "request cancelled";

// The process's network thread, made once and never destroyed.
struct Instance {
  std::mutex mutex;  // held while the thread is made, and across fork()
  std::atomic<NetworkThread*> thread{nullptr};
};

Instance& instance() {
  static Instance* const kInstance = new Instance;  // never destroyed: used until the very end
  return *kInstance;
}

// fork(): the child has no network thread; the parent's object stays behind, unused.
void before_fork() { instance().mutex.lock(); }
void after_fork_in_parent() { instance().mutex.unlock(); }
void after_fork_in_child() {
  instance().thread.store(nullptr, std::memory_order_relaxed);
  instance().mutex.unlock();
}

std::uint64_t id_of(const CurlLibrary& curl, CURL* easy) {
  char* id = nullptr;
  curl.easy_getinfo(easy, CURLINFO_PRIVATE, &id);
  return reinterpret_cast<std::uintptr_t>(id);
}

}  // namespace

void Cancellation::cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  NetworkThread& thread = thread_;
  thread.post([&thread, id = id_] { thread.abort(id); });
}

NetworkThread* NetworkThread::get(std::string& why) {
  Instance& in = instance();
  if (NetworkThread* thread = in.thread.load(std::memory_order_acquire)) return thread;
  std::lock_guard lock(in.mutex);
  if (NetworkThread* thread = in.thread.load(std::memory_order_acquire)) return thread;

  std::string curl_why;
  const CurlLibrary* curl = curl_library(curl_why);
  if (curl == nullptr) {
    why = "couldn't load libcurl: " + curl_why;
    return nullptr;
  }
  CURLM* multi = curl->multi_init();
  if (multi == nullptr) {
    why = "couldn't start the network thread: curl_multi_init failed";
    return nullptr;
  }
  Result<std::unique_ptr<async::WorkerThread>> worker = async::WorkerThread::start();
  if (!worker) {
    curl->multi_cleanup(multi);
    why = "couldn't start the network thread: " + worker.error().to_string();
    return nullptr;
  }
  static const bool kForkHandled =
      pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  (void)kForkHandled;  // without the handlers a child would wait on its parent's thread: rare
  auto* thread = new NetworkThread(*curl, multi, std::move(*worker));  // never destroyed
  thread->post([thread] { thread->step(); });
  in.thread.store(thread, std::memory_order_release);
  return thread;
}

std::shared_ptr<Cancellation> NetworkThread::cancellation() {
  return std::shared_ptr<Cancellation>(
      new Cancellation(*this, next_id_.fetch_add(1, std::memory_order_relaxed)));
}

void NetworkThread::start(std::unique_ptr<Exchange> exchange,
                          std::shared_ptr<Cancellation> cancellation) {
  post([this, exchange = std::move(exchange), cancellation = std::move(cancellation)]() mutable {
    // A cancel that came before this job has queued its abort before it, in vain.
    if (cancellation->cancelled_.load(std::memory_order_acquire)) {
      exchange->abandon(kCancelled);
      return;
    }
    CURL* easy = exchange->handle();
    const std::uint64_t id = cancellation->id_;
    curl_.easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(std::uintptr_t{id}));
    if (curl_.multi_add_handle(multi_, easy) != CURLM_OK) {
      exchange->abandon("couldn't start the transfer");
      return;
    }
    running_.emplace(id, std::move(exchange));
  });
}

void NetworkThread::post(async::WorkerThread::Job job) {
  worker_->post(std::move(job));
  curl_.multi_wakeup(multi_);
}

void NetworkThread::step() {
  int still_running = 0;
  CURLMcode m = curl_.multi_perform(multi_, &still_running);
  if (m != CURLM_OK) abandon_all(curl_.multi_strerror(m));

  // Taken out first and finished after: finishing may run other code on this thread.
  std::vector<std::pair<std::unique_ptr<Exchange>, CURLcode>> ended;
  int left = 0;
  while (CURLMsg* message = curl_.multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;  // the message is gone once the handle is
    curl_.multi_remove_handle(multi_, easy);
    auto node = running_.extract(id_of(curl_, easy));
    if (!node.empty()) ended.emplace_back(std::move(node.mapped()), result);
  }
  for (auto& [exchange, result] : ended) {
    exchange->finish(result);
    exchange.reset();
  }

  m = curl_.multi_poll(multi_, nullptr, 0, running_.empty() ? kIdleWaitMs : kBusyWaitMs, nullptr);
  if (m != CURLM_OK) {
    abandon_all(curl_.multi_strerror(m));
    std::this_thread::sleep_for(kAfterFailure);
  }
  // Behind the jobs queued meanwhile: they run first, then the next round.
  worker_->post([this] { step(); });
}

void NetworkThread::abort(std::uint64_t id) {
  auto node = running_.extract(id);
  if (node.empty()) return;
  // Removed half-way, the transfer leaves no connection behind for reuse: libcurl closes an
  // HTTP/1.1 connection it was using (an HTTP/2 one loses only the transfer's stream).
  curl_.multi_remove_handle(multi_, node.mapped()->handle());
  node.mapped()->abandon(kCancelled);
}

void NetworkThread::abandon_all(const char* why) {
  std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> running;
  running.swap(running_);
  for (auto& [id, exchange] : running) curl_.multi_remove_handle(multi_, exchange->handle());
  for (auto& [id, exchange] : running) exchange->abandon(why);
}

}  // namespace vando::platform
