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
  Housekeeping housekeeping;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<Write, WriteDone>> pending;
  bool stopping = false;
  WriteQueueStats stats;
  std::thread thread;
};

namespace {
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void writer_loop(WriteQueue& q) {
  using Clock = std::chrono::steady_clock;
  const bool housekeeping = q.housekeeping.retention_ms > 0 || q.housekeeping.upload_window_ms > 0;
  auto next_prune = Clock::now();
  std::vector<Write> batch;
  std::vector<WriteDone> done;
  std::vector<std::string> refused;
  for (;;) {
    // One small housekeeping transaction when due: at most one between two
    // commits, so writes wait for one batch of deletes at the most.
    if (housekeeping && Clock::now() >= next_prune) {
      const auto r = store_prune(*q.store, q.housekeeping, now_ms(), PRUNE_BATCH);
      next_prune = r.more && r.error.empty() ? Clock::now() : Clock::now() + PRUNE_INTERVAL;
      std::lock_guard lock(q.m);
      q.stats.pruned += r.deleted;
    }
    {
      std::unique_lock lock(q.m);
      auto ready = [&] { return q.stopping || !q.pending.empty(); };
      if (housekeeping) {
        if (!q.cv.wait_until(lock, next_prune, ready)) continue;  // time to prune
      } else {
        q.cv.wait(lock, ready);
      }
      if (q.pending.empty()) return;  // stopping and drained
      while (!q.pending.empty() && batch.size() < q.max_batch) {
        batch.push_back(std::move(q.pending.front().first));
        done.push_back(std::move(q.pending.front().second));
        q.pending.pop_front();
      }
    }
    const std::string err = store_commit(*q.store, batch, &refused);
    {
      std::lock_guard lock(q.m);
      ++q.stats.commits;
      q.stats.writes += batch.size();
      if (!err.empty()) q.stats.failed += batch.size();
      q.stats.largest_batch = std::max(q.stats.largest_batch, batch.size());
    }
    for (std::size_t i = 0; i < done.size(); ++i) done[i](err, err.empty() ? refused[i] : std::string());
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

WriteQueuePtr start_write_queue(Store& store, std::size_t capacity, std::size_t max_batch,
                                Housekeeping housekeeping) {
  WriteQueuePtr q(new WriteQueue);
  q->housekeeping = housekeeping;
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
