#include "store/write_queue.h"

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

#include "base/log_escape.h"
#include "base/wall_clock.h"

namespace lumora::service {

struct WriteQueue {
  Store* store = nullptr;
  std::size_t capacity = 0, max_batch = 0;
  Housekeeping housekeeping;
  WriteFloor floor;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<Write, WriteDone>> pending;
  bool stopping = false;
  std::string id_prefix;      // random per queue: upload ids unique across instances
  std::uint64_t next_id = 0;  // under m
  WriteQueueStats stats;
  std::thread thread;
};

namespace {

void upkeep(WriteQueue& q) {
  if (!q.floor.upkeep) return;
  try {
    q.floor.upkeep();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora-server: write queue: upkeep failed: %s\n", log_escaped(e.what()).c_str());
  }
}

// Answers the writes of the batch that do not fit above the disk floor
// with its refusal and takes them out: the batch never writes past it.
void keep_to_the_floor(WriteQueue& q, std::vector<Write>& batch, std::vector<WriteDone>& done) {
  if (!q.floor.guard || batch.empty()) return;
  const DiskRoom room = disk_room(*q.floor.guard, batch.size(), std::chrono::steady_clock::now());
  if (room.fit >= batch.size()) return;
  const lumora::Failure below =
      lumora::refused(507, room.refusal.value_or("disk: the service's disk is full"));
  for (std::size_t i = room.fit; i < done.size(); ++i) {
    try {
      done[i](below);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lumora-server: write queue: a reply was lost: %s\n",
                   log_escaped(e.what()).c_str());
    }
  }
  {
    std::lock_guard lock(q.m);
    q.stats.below_floor += batch.size() - room.fit;
  }
  batch.resize(room.fit);
  done.resize(room.fit);
}

void writer_loop(WriteQueue& q) {
  using Clock = std::chrono::steady_clock;
  const bool housekeeping = q.housekeeping.retention_ms > 0 || q.housekeeping.upload_window_ms > 0 ||
                            q.housekeeping.vote_cap_ms > 0;
  auto next_prune = Clock::now();
  std::vector<Write> batch;
  std::vector<WriteDone> done;
  std::vector<std::optional<std::string>> refused;
  for (;;) {
    // One small housekeeping transaction when due: at most one between two
    // commits, so writes wait for one batch of deletes at the most.
    if (housekeeping && Clock::now() >= next_prune) {
      lumora::Result<Pruned> r = Pruned{};
      try {
        r = store_prune(*q.store, q.housekeeping, now_ms(), PRUNE_BATCH);
      } catch (const std::exception& e) {
        r = lumora::fail(e.what());
        std::fprintf(stderr, "lumora-server: write queue: housekeeping failed: %s\n",
                     log_escaped(e.what()).c_str());
      }
      next_prune = r && r->more ? Clock::now() : Clock::now() + PRUNE_INTERVAL;
      {
        std::lock_guard lock(q.m);
        if (r) q.stats.pruned += r->deleted;
        else ++q.stats.failed_prunes;
      }
      upkeep(q);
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
    keep_to_the_floor(q, batch, done);
    if (batch.empty()) continue;
    // The writer never dies: a fault in a commit fails its batch (every
    // caller gets its answer) and the next batch goes on.
    lumora::Status committed = lumora::Done{};
    const auto commit_start = Clock::now();
    try {
      committed = store_commit(*q.store, batch, &refused);
    } catch (const std::exception& e) {
      committed = lumora::fail(std::string("internal error: ") + e.what());
      std::fprintf(stderr, "lumora-server: write queue: commit failed: %s\n", log_escaped(e.what()).c_str());
    }
    const double took = std::chrono::duration<double>(Clock::now() - commit_start).count();
    {
      std::lock_guard lock(q.m);
      ++q.stats.commits;
      q.stats.writes += batch.size();
      q.stats.commit_seconds += took;
      q.stats.last_commit_seconds = took;
      if (!committed) {
        q.stats.failed += batch.size();
        ++q.stats.failed_commits;
      }
      q.stats.largest_batch = std::max(q.stats.largest_batch, batch.size());
    }
    for (std::size_t i = 0; i < done.size(); ++i) {
      try {
        if (!committed) done[i](committed.failure());
        else done[i](WriteStored{i < refused.size() ? refused[i] : std::nullopt});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-server: write queue: a reply was lost: %s\n",
                     log_escaped(e.what()).c_str());
      }
    }
    batch.clear();
    done.clear();
    upkeep(q);
  }
}
}  // namespace

void WriteQueueStopper::operator()(WriteQueue* q) const {
  if (!q) return;
  {
    std::lock_guard lock(q->m);
    // Set under the mutex, so the writer cannot miss the wake-up between testing its condition and
    // going to sleep.
    q->stopping = true;
  }
  q->cv.notify_all();
  if (q->thread.joinable()) q->thread.join();
  delete q;
}

WriteQueuePtr start_write_queue(Store& store, std::size_t capacity, std::size_t max_batch,
                                Housekeeping housekeeping, WriteFloor floor) {
  WriteQueuePtr q(new WriteQueue);
  q->housekeeping = housekeeping;
  q->floor = std::move(floor);
  q->store = &store;
  q->capacity = capacity;
  q->max_batch = max_batch == 0 ? 1 : max_batch;
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static const char* digits = "0123456789abcdef";
  for (unsigned char b : raw) {
    q->id_prefix.push_back(digits[b >> 4]);
    q->id_prefix.push_back(digits[b & 15]);
  }
  q->thread = std::thread([p = q.get()] { writer_loop(*p); });
  return q;
}

bool enqueue_write(WriteQueue& q, Write w, WriteDone done) {
  {
    std::lock_guard lock(q.m);
    // Capacity counts waiting writes only, not the batch being committed. On false, done is never
    // called.
    if (q.stopping || q.pending.size() >= q.capacity) {
      ++q.stats.rejected;
      return false;
    }
    if (auto* m = std::get_if<Measurement>(&w); m && m->upload_id.empty())
      m->upload_id = q.id_prefix + "-" + std::to_string(q.next_id++);
    q.pending.emplace_back(std::move(w), std::move(done));
  }
  q.cv.notify_one();
  return true;
}

WriteQueueStats write_queue_stats(WriteQueue& q) {
  std::lock_guard lock(q.m);
  WriteQueueStats s = q.stats;
  s.queued = q.pending.size();
  return s;
}

}  // namespace lumora::service
