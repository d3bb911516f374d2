/*
 * Passes writes from many threads to one writer thread, which commits them in batches and reports
 * each result through its callback. enqueue_write appends to pending under the mutex; writer_loop
 * moves a batch out, then commits and runs the callbacks with the mutex free, so new writes can
 * queue during a flush. Releasing the queue pointer refuses new writes, lets the loop empty
 * pending, and frees the queue only after the thread has ended.
 */
#include "write_queue.h"

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace lumora::service {

// m guards pending, stopping, next_id and stats. The store pointer, limits and id_prefix are set
// before the thread starts and stay fixed, so they are read without it.
struct WriteQueue {
  Store* store = nullptr;
  std::size_t capacity = 0, max_batch = 0;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<Write, WriteDone>> pending;
  bool stopping = false;
  std::string id_prefix;       // random per queue: upload ids unique across instances
  std::uint64_t next_id = 0;   // under m
  WriteQueueStats stats;
  std::thread thread;
};

namespace {
// batch and done run in parallel, one callback per write, and must be cleared together each round.
// With 250 writes waiting and max_batch 100, the rounds take 100, 100 and 50.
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
    // The writer never dies: a fault in a commit fails its batch (every
    // caller gets its answer) and the next batch goes on.
    std::string err;
    try {
      err = store_commit(*q.store, batch);
    } catch (const std::exception& e) {
      err = std::string("internal error: ") + e.what();
      std::fprintf(stderr, "lumora-server: write queue: commit failed: %s\n", e.what());
    }
    {
      // Counted before the callbacks run, so a caller that has its answer finds its write in the
      // statistics. commits and writes include failed batches.
      std::lock_guard lock(q.m);
      ++q.stats.commits;
      q.stats.writes += batch.size();
      if (!err.empty()) q.stats.failed += batch.size();
      q.stats.largest_batch = std::max(q.stats.largest_batch, batch.size());
    }
    // Every write of the batch gets the same result. Exceptions are caught per callback, so one
    // that throws does not deprive the rest of their answer.
    for (auto& d : done) {
      try {
        d(err);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-server: write queue: a reply was lost: %s\n", e.what());
      }
    }
    batch.clear();
    done.clear();
  }
}
}  // namespace

// Must not run inside a callback, since the writer thread would then join itself.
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
  // A batch size of 0 would take nothing from pending and loop forever.
  q->max_batch = max_batch == 0 ? 1 : max_batch;
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static const char* digits = "0123456789abcdef";
  // Two hex digits per byte, high half first: 0xA7 gives "a7", so 12 bytes make 24 characters.
  for (unsigned char b : raw) {
    q->id_prefix.push_back(digits[b >> 4]);
    q->id_prefix.push_back(digits[b & 15]);
  }
  // Started last, when every field the loop reads is set. The raw pointer stays valid when q is
  // returned, as only its ownership moves.
  q->thread = std::thread([p = q.get()] { writer_loop(*p); });
  return q;
}

// capacity counts waiting writes only, not the batch being committed.
bool enqueue_write(WriteQueue& q, Write w, WriteDone done) {
  {
    std::lock_guard lock(q.m);
    if (q.stopping || q.pending.size() >= q.capacity) {
      ++q.stats.rejected;
      return false;
    }
    // An id that came with the measurement is kept so that a repeat can be recognised; only an
    // empty one is replaced.
    if (auto* m = std::get_if<Measurement>(&w); m && m->upload_id.empty())
      m->upload_id = q.id_prefix + "-" + std::to_string(q.next_id++);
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
