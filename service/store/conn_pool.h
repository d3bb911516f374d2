// Idle database connections kept for reuse: one pool type for the store's
// readers and the statistics' connections. Any thread takes a connection for
// one request and gives it back after it; a connection that failed is closed
// instead of being given back, so the next request opens a fresh one.
#pragma once
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lumora::service {

template <class Conn>
struct ConnPool {
  std::mutex m;
  std::vector<Conn> idle;  // under m
};

// An idle connection, or nullopt when none is (the caller opens one).
template <class Conn>
std::optional<Conn> pool_take(ConnPool<Conn>& p) {
  std::lock_guard lock(p.m);
  if (p.idle.empty()) return std::nullopt;
  Conn c = std::move(p.idle.back());
  p.idle.pop_back();
  return c;
}

// Keeps `c` for a later request when it is still healthy; otherwise it is
// closed as it goes.
template <class Conn>
void pool_give_back(ConnPool<Conn>& p, Conn c, bool healthy = true) {
  if (!healthy) return;
  std::lock_guard lock(p.m);
  p.idle.push_back(std::move(c));
}

}  // namespace lumora::service
