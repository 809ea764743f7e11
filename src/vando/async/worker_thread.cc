#include "vando/async/worker_thread.h"

#include <chrono>

#include "vando/async/spin.h"
#include "vando/sys/thread.h"

namespace vando::async {

Result<std::unique_ptr<WorkerThread>> WorkerThread::start() {
  std::unique_ptr<WorkerThread> worker(new WorkerThread());
  Result<std::thread> thread =
      sys::start_thread("worker thread", [queue = worker->queue_] { WorkerThread::run(queue); });
  if (!thread) return std::unexpected(std::move(thread).error());
  worker->thread_ = std::move(*thread);
  return worker;
}

WorkerThread::~WorkerThread() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
  }
  queue_->wake.notify_one();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool WorkerThread::post(Job job) {
  std::lock_guard lock(queue_->mutex);
  if (queue_->closed) return false;
  if (queue_->jobs.empty()) queue_->first_posted = std::chrono::steady_clock::now();
  queue_->jobs.push_back(std::move(job));
  queue_->pending.store(true, std::memory_order_release);
  // Notified under the lock: once the job has run, its answer may let another thread destroy
  // this worker, which must not happen while this call still touches the condition variable.
  queue_->wake.notify_one();
  return true;
}

void WorkerThread::run(std::shared_ptr<Queue> queue) {
  using Clock = std::chrono::steady_clock;
  Queue& q = *queue;
  std::deque<Job> batch;
  bool watch = true;
  for (;;) {
    const Clock::time_point idle_since = Clock::now();
    Clock::time_point posted;
    if (watch) {
      const Clock::time_point until = idle_since + kSpinWindow;
      while (!q.pending.load(std::memory_order_acquire) && Clock::now() < until) {
        for (int i = 0; i < 16 && !q.pending.load(std::memory_order_relaxed); ++i) cpu_relax();
        // Lets a thread waiting for this processor run: on a busy machine that is often the
        // very caller whose next command is awaited.
        std::this_thread::yield();
      }
    }
    {
      std::unique_lock lock(q.mutex);
      q.wake.wait(lock, [&q] { return q.closed || !q.jobs.empty(); });
      if (q.jobs.empty()) return;  // closed and drained
      batch.swap(q.jobs);
      posted = q.first_posted;
      q.pending.store(false, std::memory_order_relaxed);
    }
    // Jobs run outside the lock so that posting never waits for a job.
    const Clock::time_point started = Clock::now();
    // Measured to when the command was posted, not to when this thread woke for it: a wake-up
    // can take longer than the watch itself, and would switch watching off for good.
    const bool came_quickly = posted - idle_since < kSpinWindow;
    for (Job& job : batch) job();
    batch.clear();
    // Watching pays while commands follow each other quickly, and only after quick jobs: after
    // a long one (a write waiting for the disk) the caller has gone to sleep and needs a
    // processor to wake on. Watching in vain takes a processor from the thread about to post.
    watch = came_quickly && Clock::now() - started < kSpinWindow;
  }
}

}  // namespace vando::async
