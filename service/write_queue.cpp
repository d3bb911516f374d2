#include "write_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace lumora::service {

struct WriteQueue {
  Store* store = nullptr;
  std::size_t capacity = 0, max_batch = 0;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<Write, WriteDone>> pending;
  bool stopping = false;
  WriteQueueStats stats;
  std::thread thread;
};

namespace {
void writer_loop(WriteQueue& q) {
  std::vector<Write> batch;
  std::vector<WriteDone> done;
  for (;;) {
    {
      std::unique_lock lock(q.m);
      q.cv.wait(lock, [&] { return q.stopping || !q.pending.empty(); });
      if (q.pending.empty()) return;  // stopping and drained
      while (!q.pending.empty() && batch.size() < q.max_batch) {
        batch.push_back(std::move(q.pending.front().first));
        done.push_back(std::move(q.pending.front().second));
        q.pending.pop_front();
      }
    }
    const std::string err = store_commit(*q.store, batch);
    {
      std::lock_guard lock(q.m);
      ++q.stats.commits;
      q.stats.writes += batch.size();
      if (!err.empty()) q.stats.failed += batch.size();
      q.stats.largest_batch = std::max(q.stats.largest_batch, batch.size());
    }
    for (auto& d : done) d(err);
    batch.clear();
    done.clear();
  }
}
}  // namespace

void WriteQueueStopper::operator()(WriteQueue* q) const {
  if (!q) return;
  {
    std::lock_guard lock(q->m);
    q->stopping = true;
  }
  q->cv.notify_all();
  if (q->thread.joinable()) q->thread.join();
  delete q;
}

WriteQueuePtr start_write_queue(Store& store, std::size_t capacity, std::size_t max_batch) {
  WriteQueuePtr q(new WriteQueue);
  q->store = &store;
  q->capacity = capacity;
  q->max_batch = max_batch == 0 ? 1 : max_batch;
  q->thread = std::thread([p = q.get()] { writer_loop(*p); });
  return q;
}

bool enqueue_write(WriteQueue& q, Write w, WriteDone done) {
  {
    std::lock_guard lock(q.m);
    if (q.stopping || q.pending.size() >= q.capacity) {
      ++q.stats.rejected;
      return false;
    }
    q.pending.emplace_back(std::move(w), std::move(done));
  }
  q.cv.notify_one();
  return true;
}

WriteQueueStats write_queue_stats(WriteQueue& q) {
  std::lock_guard lock(q.m);
  return q.stats;
}

}  // namespace lumora::service
