// HTTPS requests over WinHTTP: one connection per request, certificates and
// host names checked against the shipped CA bundle only.
#include <chrono>
#include <cmath>

#include "platform/http_client.h"
#include "platform/winhttp_call_winhttp.h"

namespace lumora {

namespace {

Result<HttpReply> perform(const HttpRequest& req) {
  const std::optional<Url> url = parse_url(req.url);
  if (!url || url->scheme != "https") return fail("not an https:// address: " + req.url);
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
  const Result<std::unique_ptr<winhttp::Call>> opened = winhttp::start_call(opt, req.body);
  if (!opened) return opened.failure();
  const winhttp::Call& call = **opened;

  // Each wait for data is bounded by the limit, the whole request by two
  // limits (as on Linux), so nothing hangs.
  const auto cutoff = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(2 * limit));
  std::string body;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!::WinHttpReadData(call.request.h, buf, sizeof buf, &got)) {
      return fail("reading the reply failed: " + winhttp::error_text(::GetLastError()));
    }
    if (got == 0) break;
    body.append(buf, got);
    if (std::chrono::steady_clock::now() > cutoff) return fail("the reply took too long");
  }
  return HttpReply{call.status, std::move(body)};
}

}  // namespace

Result<HttpReply> http_request(const HttpRequest& req) {
  const double limit = req.time_limit_s > 0 ? req.time_limit_s : 10;
  // The set-up, each wait and the whole reply are bounded inside; this
  // bounds the call as a whole even where WinHTTP ignores a time limit.
  std::optional<Result<HttpReply>> r =
      winhttp::run_bounded<Result<HttpReply>>([req] { return perform(req); }, 2 * limit + 0.5);
  if (r) return std::move(*r);
  return fail("no reply in time");
}

}  // namespace lumora
