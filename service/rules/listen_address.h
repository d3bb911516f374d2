// Listening addresses: the ADDR:PORT text of a setting (http/listen.h
// opens a socket on one).
#pragma once
#include <string>

#include "result.h"

namespace lumora::service {

// ADDR:PORT, [IPv6]:PORT; a failure saying what is wrong otherwise.
struct ListenAddress {
  std::string address;
  unsigned short port = 0;
};
Result<ListenAddress> parse_listen_address(const std::string& text);

}  // namespace lumora::service
