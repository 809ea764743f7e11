// A thread of its own that runs jobs one at a time, in the order they were queued.
//
// After its queue runs empty the thread watches it for a few microseconds before it sleeps, so
// that a caller issuing one command after another does not pay a thread wake-up for each. It
// does so only while that pays: after quick jobs whose commands came within the watch. After a
// long job (a write waiting for the disk) the caller has gone to sleep, and after a long pause
// the next command is not coming soon; then the thread sleeps at once so as not to take the
// processor that others need.
//
// Used where work must not run on an asynchronous runtime's threads because it blocks (a
// database connection, a network request): the job does the blocking work and answers the
// awaiting coroutine through a Reply (reply.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "vando/error/result.h"

namespace vando::async {

class WorkerThread {
 public:
  using Job = std::move_only_function<void()>;

  // Starts the thread (unnamed, default stack size). Fails with "couldn't start worker thread: "
  // followed by the system's reason when the system refuses a new thread.
  static Result<std::unique_ptr<WorkerThread>> start();

  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Closes the queue: jobs queued before still run, in order; then waits for the thread to end.
  // Destroyed from one of its own jobs, it does not wait: the thread runs the jobs queued
  // before and ends on its own.
  ~WorkerThread();

  // Queues `job` behind the jobs queued before it. The queue is unbounded. Returns false, and
  // destroys `job` without running it, once the queue is closed.
  bool post(Job job);

 private:
  // What the object and its thread share: the thread may outlive the object.
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    // Set when a job is queued; lets the thread notice new work while it spins before sleeping.
    std::atomic<bool> pending{false};
    // When the first job of the queue's current contents was posted.
    std::chrono::steady_clock::time_point first_posted;
    std::deque<Job> jobs;
    bool closed = false;
  };

  WorkerThread() : queue_(std::make_shared<Queue>()) {}
  static void run(std::shared_ptr<Queue> queue);

  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace vando::async
