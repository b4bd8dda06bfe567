#include "engine/worker_count.h"

#include <condition_variable>
#include <mutex>

#include "platform/init_order.h"

namespace {

struct WorkerCount {
  std::mutex mutex;
  std::condition_variable none_left;
  long running = 0;
};

// Never destroyed: a worker that outlives the bounded wait at exit still
// finds its counter.
WorkerCount& Count() {
  static WorkerCount* count = new WorkerCount;
  return *count;
}

// Made after the library's other global objects and so destroyed before
// them: at exit it gives running workers a moment to finish with them.
struct WorkerDrain {
  WorkerDrain() { Count(); }
  ~WorkerDrain() { WaitForNoWorker(std::chrono::seconds(3)); }
};

__attribute__((init_priority(ORBLIB_INIT_WORKER_DRAIN))) WorkerDrain workerDrain;

}  // namespace

void WorkerCountEnter() {
  WorkerCount& c = Count();
  std::lock_guard<std::mutex> lock(c.mutex);
  ++c.running;
}

void WorkerCountLeave() {
  WorkerCount& c = Count();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (--c.running == 0) c.none_left.notify_all();
}

bool WaitForNoWorker(std::chrono::milliseconds bound) {
  WorkerCount& c = Count();
  std::unique_lock<std::mutex> lock(c.mutex);
  return c.none_left.wait_for(lock, bound, [&c] { return c.running == 0; });
}
