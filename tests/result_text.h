// For assertions on a Status: its reason, or "" when it succeeded, so that
// a failed check prints why.
#pragma once
#include <string>

#include "result.h"

namespace lumora {
inline std::string failure_of(const Status& s) { return s ? std::string() : s.reason(); }
}  // namespace lumora
