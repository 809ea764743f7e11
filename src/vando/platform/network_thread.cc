#include "vando/platform/network_thread.h"

#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

namespace vando::platform {

namespace {

// The longest wait when libcurl has no timer running (a wake-up or the network ends it sooner).
constexpr auto kIdleWait = std::chrono::seconds(60);
// After the wait itself failed: a pause, so that a failure that repeats does not spin.
constexpr auto kAfterFailure = std::chrono::milliseconds(10);
constexpr int kEventsPerWait = 16;

constexpr const char* kCancelled = "request cancelled";

using Clock = std::chrono::steady_clock;
Clock::time_point time_at(Clock::rep count) { return Clock::time_point(Clock::duration(count)); }
Clock::rep count_of(Clock::time_point t) { return t.time_since_epoch().count(); }

// What the thread hands libcurl for a socket it watches (curl_multi_assign): set when the
// socket is added to the epoll set, forgotten by libcurl when it stops watching the socket.
char g_watched;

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
  thread_.hand_over({id_, nullptr, nullptr});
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
  const auto fail = [&why](std::string text) {
    why = "couldn't start the network thread: " + std::move(text);
    return nullptr;
  };
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return fail(std::string("epoll_create1: ") + std::strerror(errno));
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event watch_wake{};
  watch_wake.events = EPOLLIN;
  watch_wake.data.fd = wake;
  if (wake < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &watch_wake) != 0) {
    std::string text = std::string("eventfd: ") + std::strerror(errno);
    if (wake >= 0) close(wake);
    close(epoll);
    return fail(std::move(text));
  }
  CURLM* multi = curl->multi_init();
  if (multi == nullptr) {
    close(wake);
    close(epoll);
    return fail("curl_multi_init failed");
  }
  // Never destroyed: exchanges may be under way while the process ends.
  auto* thread = new NetworkThread(*curl, multi, epoll, wake);
  curl->multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &NetworkThread::on_socket);
  curl->multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(thread));
  curl->multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &NetworkThread::on_timer);
  curl->multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(thread));
  Result<std::unique_ptr<async::WorkerThread>> worker = async::WorkerThread::start();
  if (!worker || !(*worker)->post([thread] { thread->run(); })) {
    std::string text = worker ? "its queue is closed" : worker.error().to_string();
    curl->multi_cleanup(multi);
    close(wake);
    close(epoll);
    delete thread;
    return fail(std::move(text));
  }
  thread->worker_ = std::move(*worker);
  static const bool kForkHandled =
      pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
  (void)kForkHandled;  // without the handlers a child would wait on its parent's thread: rare
  in.thread.store(thread, std::memory_order_release);
  return thread;
}

NetworkThread::NetworkThread(const CurlLibrary& curl, CURLM* multi, int epoll, int wake)
    : curl_(curl), multi_(multi), epoll_(epoll), wake_(wake) {}

std::shared_ptr<Cancellation> NetworkThread::cancellation() {
  return std::shared_ptr<Cancellation>(
      new Cancellation(*this, next_id_.fetch_add(1, std::memory_order_relaxed)));
}

void NetworkThread::start(std::unique_ptr<Exchange> exchange,
                          std::shared_ptr<Cancellation> cancellation) {
  const std::uint64_t id = cancellation->id_;
  std::unique_lock lock(multi_mutex_, std::try_to_lock);
  if (!lock) {
    // Busy (the thread reading an answer, another thread starting): never wait for it.
    hand_over({id, std::move(exchange), std::move(cancellation)});
    return;
  }
  add(id, std::move(exchange), cancellation);
  // What ended while this thread drove libcurl is finished here rather than by the thread: an
  // exchange cancelled before it started, or this one when its answer came before this thread
  // got to run again (held up on a busy machine, it finds the answer waiting).
  std::vector<Ended> ended;
  if (!ended_.empty()) ended.swap(ended_);
  const bool look = thread_must_look();
  lock.unlock();
  if (look) wake();
  finish(ended);
}

void NetworkThread::hand_over(Handover handover) {
  {
    std::lock_guard lock(handover_mutex_);
    handovers_.push_back(std::move(handover));
  }
  wake();
}

void NetworkThread::wake() {
  const std::uint64_t one = 1;
  // A full counter (it never is: the thread reads it to zero) would still wake the thread.
  while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool NetworkThread::thread_must_look() const { return deadline_.load() < waiting_until_.load(); }

void NetworkThread::finish(std::vector<Ended>& ended) {
  for (Ended& e : ended) {
    if (e.abandoned != nullptr) {
      e.exchange->abandon(e.abandoned);
    } else {
      e.exchange->finish(e.result);
    }
    e.exchange.reset();
  }
  ended.clear();
}

NetworkThread::Clock::time_point NetworkThread::publish_wait(Clock::time_point now) {
  Clock::time_point until;
  Clock::rep deadline = deadline_.load();
  do {
    until = std::min(time_at(deadline), now + kIdleWait);
    waiting_until_.store(count_of(until));
    // Read again after publishing: a timer set meanwhile was either seen by its setter, who
    // then wakes the thread, or is seen here.
    deadline = deadline_.load();
  } while (deadline < count_of(until));
  return until;
}

void NetworkThread::add(std::uint64_t id, std::unique_ptr<Exchange> exchange,
                        const std::shared_ptr<Cancellation>& cancellation) {
  // A cancel that came first has been handed over already, in vain.
  if (cancellation->cancelled_.load(std::memory_order_acquire)) {
    ended_.push_back({std::move(exchange), CURLE_OK, kCancelled});
    return;
  }
  CURL* easy = exchange->handle();
  curl_.easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<void*>(std::uintptr_t{id}));
  if (curl_.multi_add_handle(multi_, easy) != CURLM_OK) {
    ended_.push_back({std::move(exchange), CURLE_OK, "couldn't start the transfer"});
    return;
  }
  running_.emplace(id, std::move(exchange));
  // Adding made the handle due at once: this sends the request when a kept-open connection
  // takes it.
  act_on_timers();
}

void NetworkThread::abort(std::uint64_t id) {
  auto node = running_.extract(id);
  if (node.empty()) return;
  // Removed half-way, the transfer leaves no connection behind for reuse: libcurl closes an
  // HTTP/1.1 connection it was using (an HTTP/2 one loses only the transfer's stream).
  curl_.multi_remove_handle(multi_, node.mapped()->handle());
  ended_.push_back({std::move(node.mapped()), CURLE_OK, kCancelled});
}

void NetworkThread::act(curl_socket_t socket, int events) {
  int still_running = 0;
  const CURLMcode m = curl_.multi_socket_action(multi_, socket, events, &still_running);
  if (m != CURLM_OK && m != CURLM_BAD_SOCKET) {
    // The multi handle itself failed: nothing it holds can go on.
    for (auto& [id, exchange] : running_) {
      curl_.multi_remove_handle(multi_, exchange->handle());
      ended_.push_back({std::move(exchange), CURLE_OK, curl_.multi_strerror(m)});
    }
    running_.clear();
    return;
  }
  int left = 0;
  while (CURLMsg* message = curl_.multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;  // the message is gone once the handle is
    curl_.multi_remove_handle(multi_, easy);
    auto node = running_.extract(id_of(curl_, easy));
    if (!node.empty()) ended_.push_back({std::move(node.mapped()), result, nullptr});
  }
}

void NetworkThread::act_on_timers() {
  if (Clock::now() < time_at(deadline_.load())) return;
  // libcurl's timer is one-shot: libcurl sets the next one, if any, while it acts.
  deadline_.store(count_of(Clock::time_point::max()));
  act(CURL_SOCKET_TIMEOUT, 0);
}

int NetworkThread::on_socket(CURL*, curl_socket_t socket, int what, void* self, void* socket_data) {
  auto* thread = static_cast<NetworkThread*>(self);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(thread->epoll_, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event event{};
  event.events =
      ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
  event.data.fd = socket;
  // Watched already: changed in place; newly watched (a kept connection's socket leaves the set
  // between its exchanges): added. Either falls back on the other when the set disagrees.
  const bool watched = socket_data != nullptr;
  if (epoll_ctl(thread->epoll_, watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) != 0 &&
      errno == (watched ? ENOENT : EEXIST)) {
    epoll_ctl(thread->epoll_, watched ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event);
  }
  if (!watched) thread->curl_.multi_assign(thread->multi_, socket, &g_watched);
  return 0;
}

int NetworkThread::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* thread = static_cast<NetworkThread*>(self);
  const Clock::time_point deadline = timeout_ms < 0
                                         ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(timeout_ms);
  thread->deadline_.store(count_of(deadline));
  return 0;
}

void NetworkThread::run() {
  epoll_event events[kEventsPerWait];
  std::vector<Handover> handovers;
  std::vector<Ended> ended;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = publish_wait(now);
    // Rounded up: a wait that ends before the deadline would only come round again.
    const int wait_ms = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, {})).count());
    const int n = epoll_wait(epoll_, events, kEventsPerWait, wait_ms);
    waiting_until_.store(count_of(Clock::time_point::min()));
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(kAfterFailure);
    // The wake-up counter is cleared before the hand-overs are taken: one handed over later
    // comes with a wake-up that ends the next wait at once.
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd != wake_) continue;
      std::uint64_t count = 0;
      while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
    {
      std::lock_guard lock(handover_mutex_);
      handovers.swap(handovers_);
    }
    {
      std::lock_guard lock(multi_mutex_);
      for (Handover& h : handovers) {
        if (h.exchange != nullptr) {
          add(h.id, std::move(h.exchange), h.cancellation);
        } else {
          abort(h.id);
        }
      }
      handovers.clear();
      for (int i = 0; i < n; ++i) {
        const epoll_event& e = events[i];
        if (e.data.fd == wake_) continue;
        // An error or hang-up is left for libcurl to find when it reads or writes: the socket
        // may have been closed, and its number given to a new one, since the wait returned.
        const bool broken = (e.events & (EPOLLERR | EPOLLHUP)) != 0;
        const int happened = ((e.events & EPOLLIN) != 0 || broken ? CURL_CSELECT_IN : 0) |
                             ((e.events & EPOLLOUT) != 0 || broken ? CURL_CSELECT_OUT : 0);
        act(e.data.fd, happened);
      }
      act_on_timers();
      ended.swap(ended_);
    }
    // Finished outside the lock: finishing runs the awaiting side's continuation.
    finish(ended);
  }
}

}  // namespace vando::platform
