// Group commit: one writer thread takes every write queued since its last
// commit and commits them in one transaction, so one disk flush serves many
// requests. Each write's callback runs (on the writer thread) only after the
// transaction holding it is durable, or with the error when it failed.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "records.h"
#include "store.h"

namespace lumora::service {

using WriteDone = std::function<void(const std::string& error)>;  // "" when durable

struct WriteQueue;
struct WriteQueueStopper {
  void operator()(WriteQueue* q) const;  // drains, commits what is queued, joins
};
using WriteQueuePtr = std::unique_ptr<WriteQueue, WriteQueueStopper>;

// `store` must outlive the queue. capacity: most writes waiting at once;
// max_batch: most writes per transaction.
WriteQueuePtr start_write_queue(Store& store, std::size_t capacity, std::size_t max_batch);

// Queues one write; false (and `done` is not called) when the queue is full
// or stopping: the caller answers 503.
bool enqueue_write(WriteQueue& q, Write w, WriteDone done);

struct WriteQueueStats {
  std::size_t commits = 0, writes = 0, failed = 0, rejected = 0, largest_batch = 0;
};
WriteQueueStats write_queue_stats(WriteQueue& q);

}  // namespace lumora::service
