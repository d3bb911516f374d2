// HTTPS requests with JSON bodies (libcurl on Linux and macOS, WinHTTP on
// Windows). One connection per request, no cookies, no retries.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

namespace lumora {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bounds the connection set-up and each wait for reply data separately.
  double time_limit_s = 10;
  // CA bundle to verify against; empty means the file named by SSL_CERT_FILE.
  std::string ca_file;
};

// A reply the server sent, whatever its HTTP status.
struct HttpReply {
  long status = 0;   // HTTP status of the reply
  std::string body;  // reply body
};

// Performs one request: the reply, or why none came (connect, DNS, TLS,
// time-out). Certificates and host names are always verified.
Result<HttpReply> http_request(const HttpRequest& req);

// How modules reach http_request: tests may pass their own.
using HttpClient = std::function<Result<HttpReply>(const HttpRequest&)>;

}  // namespace lumora
