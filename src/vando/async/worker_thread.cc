#include "vando/async/worker_thread.h"

#include <system_error>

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
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerThread::run() {
  std::deque<Job> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // closed and drained
      batch.swap(jobs_);
    }
    // Jobs run outside the lock so that posting never waits for a job.
    for (Job& job : batch) job();
    batch.clear();
  }
}

}  // namespace vando::async
