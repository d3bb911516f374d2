// HTTPS requests over WinHTTP: one connection per request, certificates and
// host names checked against the shipped CA bundle only.
#include <chrono>
#include <cmath>

#include "platform/http_client.h"
#include "platform/winhttp_call_winhttp.h"

namespace lumora {

namespace {

HttpResult perform(const HttpRequest& req) {
  HttpResult result;
  const std::optional<ndt7::Url> url = ndt7::parse_url(req.url);
  if (!url || url->scheme != "https") {
    result.error = "not an https:// address: " + req.url;
    return result;
  }
  const double limit = req.time_limit_s > 0 ? req.time_limit_s : 10;
  const int limit_ms = static_cast<int>(std::lround(std::min(limit, 3600.0) * 1000));

  winhttp::CallOptions opt;
  opt.method = req.method;
  opt.url = *url;
  opt.headers = req.headers;
  opt.ca_file = req.ca_file;
  opt.connect_timeout_ms = limit_ms;
  opt.io_timeout_ms = limit_ms;
  const auto started = std::chrono::steady_clock::now();
  const std::unique_ptr<winhttp::Call> call = winhttp::start_call(opt, req.body);
  if (!call->error.empty()) {
    result.error = call->error;
    return result;
  }

  // Each wait for data is bounded by the limit, the whole request by two
  // limits (as on Linux), so nothing hangs.
  const auto cutoff = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(2 * limit));
  std::string body;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!::WinHttpReadData(call->request.h, buf, sizeof buf, &got)) {
      result.error = "reading the reply failed: " + winhttp::error_text(::GetLastError());
      return result;
    }
    if (got == 0) break;
    body.append(buf, got);
    if (std::chrono::steady_clock::now() > cutoff) {
      result.error = "the reply took too long";
      return result;
    }
  }
  result.ok = true;
  result.status = call->status;
  result.body = std::move(body);
  return result;
}

}  // namespace

HttpResult http_request(const HttpRequest& req) {
  const double limit = req.time_limit_s > 0 ? req.time_limit_s : 10;
  // The set-up, each wait and the whole reply are bounded inside; this
  // bounds the call as a whole even where WinHTTP ignores a time limit.
  std::optional<HttpResult> r =
      winhttp::run_bounded<HttpResult>([req] { return perform(req); }, 2 * limit + 0.5);
  if (r) return std::move(*r);
  HttpResult late;
  late.error = "no reply in time";
  return late;
}

}  // namespace lumora
