// JSON text of a reply or record that may hold a client's bytes.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace lumora::service {

// Compact JSON text of `j`. A string that is not valid UTF-8 (a header or
// path copied from a request) has each bad byte replaced by U+FFFD; a plain
// dump() would throw on it, and a throw on an I/O thread is a crash.
inline std::string json_text(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lumora::service
