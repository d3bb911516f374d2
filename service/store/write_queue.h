// Group commit: one writer thread takes every write queued since its last
// commit and commits them in one transaction, so one disk flush serves many
// requests. Each write's callback runs (on the writer thread) only after the
// transaction holding it is durable, or with the error when it failed.
// Between commits the same thread deletes expired rows (Housekeeping) in
// small batches, so a large backlog never holds up the writes waiting.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/records.h"
#include "rules/disk_floor.h"
#include "result.h"
#include "store/store.h"

namespace lumora::service {

// What became of a write once its batch is durable: stored, or for a
// ClientVote, refused by its rules (why). A failure when the batch could not
// be committed: nothing of it is stored.
struct WriteStored {
  std::optional<std::string> refused;
};
using WriteDone = std::function<void(const lumora::Result<WriteStored>& outcome)>;

struct WriteQueue;
struct WriteQueueStopper {
  void operator()(WriteQueue* q) const;  // drains, commits what is queued, joins
};
using WriteQueuePtr = std::unique_ptr<WriteQueue, WriteQueueStopper>;

// The free-space floor as the writer keeps it: before each batch the
// volume is read (disk_room) and only the writes that fit above the floor
// are committed; the others are answered with the floor's refusal (507) and
// store nothing. After each batch and housekeeping round `upkeep` runs (on
// the writer thread), e.g. to make the disk reserve again.
struct WriteFloor {
  DiskGuardPtr guard;  // null: no floor
  std::function<void()> upkeep;
};

// `store` must outlive the queue. capacity: most writes waiting at once;
// max_batch: most writes per transaction; housekeeping: what to delete as
// it expires (nothing by default).
WriteQueuePtr start_write_queue(Store& store, std::size_t capacity, std::size_t max_batch,
                                Housekeeping housekeeping = {}, WriteFloor floor = {});

// Rows deleted per housekeeping transaction, and the pause between rounds
// once nothing expired is left.
inline constexpr std::size_t PRUNE_BATCH = 500;
inline constexpr std::chrono::seconds PRUNE_INTERVAL{60};

// Queues one write; false (and `done` is not called) when the queue is full
// or stopping: the caller answers 503.
bool enqueue_write(WriteQueue& q, Write w, WriteDone done);

struct WriteQueueStats {
  std::size_t commits = 0, writes = 0, failed = 0, rejected = 0, largest_batch = 0;
  std::size_t pruned = 0;  // expired rows deleted
  std::size_t queued = 0;  // waiting now
  std::size_t failed_commits = 0, failed_prunes = 0;
  std::size_t below_floor = 0;  // refused by the disk floor when their batch came
  double commit_seconds = 0;    // summed over every commit
  double last_commit_seconds = 0;
};
WriteQueueStats write_queue_stats(WriteQueue& q);

}  // namespace lumora::service
