// A value, or the reason it could not be had: how a call that can fail says
// why. Failures are one line a person can read; the caller decides how to
// show it.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace lumora {

struct Failure {
  std::string reason;
  // A refused request: the HTTP status to answer with (0 when the failure is
  // not a refusal), and the field and the rule it breaks (empty when the
  // refusal is not about one field). `reason` is then the whole message.
  int status = 0;
  std::string field = {};
  std::string rule = {};
  // A refusal that may be retried later: the seconds to wait, for
  // Retry-After; 0 when the refusal names none.
  long retry_after_s = 0;
};

inline Failure fail(std::string reason) { return {std::move(reason)}; }

// A request refused with an HTTP status; `reason` is the message sent back.
inline Failure refused(int status, std::string reason, std::string field = {}, std::string rule = {}) {
  return {std::move(reason), status, std::move(field), std::move(rule)};
}

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}            // NOLINT: a value is a success
  Result(Failure failure) : v_(std::move(failure)) {}  // NOLINT: and a failure is one
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& operator*() const { return value(); }
  T& operator*() { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }
  // Moves the value out, for one that cannot be copied: std::move(r).take().
  T take() && { return std::move(std::get<0>(v_)); }
  // Only when !ok().
  const std::string& reason() const { return std::get<1>(v_).reason; }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

// For a call that gives nothing back but may fail: `return Done{};`.
struct Done {};
using Status = Result<Done>;

}  // namespace lumora
