#include "vando/async/worker_thread.h"

#include <chrono>
#include <system_error>

#include "vando/async/cpu_relax.h"
#include "vando/error/basic_error.h"

namespace vando::async {

Result<std::unique_ptr<WorkerThread>> WorkerThread::start() {
  std::unique_ptr<WorkerThread> worker(new WorkerThread());
  try {
    worker->thread_ = std::thread([w = worker.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return fail(BasicVANDOError::owned(std::string("couldn't start worker thread: ") + e.what()));
  }
  return worker;
}

WorkerThread::~WorkerThread() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool WorkerThread::post(Job job) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  pending_.store(true, std::memory_order_release);
  // Notified under the lock: once the job has run, its answer may let another thread destroy
  // this worker, which must not happen while this call still touches the condition variable.
  wake_.notify_one();
  return true;
}

namespace {
// How long the thread watches an empty queue before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(50);
}  // namespace

void WorkerThread::run() {
  using Clock = std::chrono::steady_clock;
  std::deque<Job> batch;
  bool watch = true;
  for (;;) {
    if (watch) {
      const Clock::time_point until = Clock::now() + kSpin;
      while (!pending_.load(std::memory_order_acquire) && Clock::now() < until) {
        for (int i = 0; i < 16 && !pending_.load(std::memory_order_relaxed); ++i) cpu_relax();
      }
    }
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // closed and drained
      batch.swap(jobs_);
      pending_.store(false, std::memory_order_relaxed);
    }
    // Jobs run outside the lock so that posting never waits for a job.
    const Clock::time_point started = Clock::now();
    for (Job& job : batch) job();
    batch.clear();
    // After quick jobs the next command tends to follow at once; after a long one (a write
    // waiting for the disk) the caller has gone to sleep and needs a processor to wake on.
    watch = Clock::now() - started < kSpin;
  }
}

}  // namespace vando::async
