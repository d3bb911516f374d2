// HTTPS requests with JSON bodies (libcurl on Linux and macOS, WinHTTP on
// Windows). One connection per request, no cookies, no retries.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

struct HttpResult {
  bool ok = false;      // false: no reply (connect, DNS, TLS, time-out)
  long status = 0;      // HTTP status of the reply
  std::string body;     // reply body
  std::string error;    // why, when !ok
};

// Performs one request. Certificates and host names are always verified.
HttpResult http_request(const HttpRequest& req);

// How modules reach http_request: tests may pass their own.
using HttpClient = std::function<HttpResult(const HttpRequest&)>;

}  // namespace lumora
