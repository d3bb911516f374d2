// HTTPS requests over libcurl: one connection per request, certificates and
// host names verified against one CA bundle file only.
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "build_config.h"
#include "platform/http_client.h"

namespace lumora {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<HttpReply> http_request(const HttpRequest& req) {
  global_init_once();
  std::string ca = req.ca_file;
  if (ca.empty()) {
    const char* env = std::getenv("SSL_CERT_FILE");
    if (env != nullptr) ca = env;
  }
  if (ca.empty()) return fail("no CA bundle (SSL_CERT_FILE is not set)");

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("libcurl could not be initialised");
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl adds "Expect: 100-continue" to larger POSTs; the service answers directly.
  headers = curl_slist_append(headers, "Expect:");

  const double limit = req.time_limit_s > 0 ? req.time_limit_s : 10;
  const long limit_ms = std::lround(limit * 1000);
  const long limit_s = std::max(1L, std::lround(std::ceil(limit)));
  const std::string user_agent = std::string("lumora/") + build::VERSION;

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The limit bounds the connection set-up and the wait for the reply
  // separately: the connection gets one limit, the whole request two, and a
  // reply stalled for a whole limit is cut off, so nothing hangs.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limit_s);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2 * limit_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  HttpReply reply;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);

  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return reply;
}

}  // namespace lumora
