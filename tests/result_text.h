// For assertions on a Result: its reason, or "" when it succeeded, so that
// a failed check prints why.
#pragma once
#include <string>

#include "result.h"

namespace lumora {
template <class T>
std::string failure_of(const Result<T>& r) {
  return r ? std::string() : r.reason();
}
}  // namespace lumora
