// For assertions on a Result: its reason, or "" when it succeeded, so that
// a failed check prints why; its value, or none when it failed, to compare
// with an expected value; and for a Result holding a Result, the reason of
// whichever of the two failed.
#pragma once
#include <optional>
#include <string>

#include "result.h"

namespace lumora {
template <class T>
std::string failure_of(const Result<T>& r) {
  return r ? std::string() : r.reason();
}
template <class T>
std::optional<T> value_of(const Result<T>& r) {
  return r ? std::optional<T>(*r) : std::nullopt;
}
template <class T>
std::string nested_failure_of(const Result<Result<T>>& r) {
  return r ? failure_of(*r) : r.reason();
}
}  // namespace lumora
