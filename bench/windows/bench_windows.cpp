// Costs of the Windows adapters, run under wine (or on Windows): loading the
// CA bundle, checking a server certificate, starting a child process, one
// HTTPS request and one ndt7 test each way against the real service.
//   bench_windows.exe BUNDLE LEAF_PEM [SERVICE_URL NDT7_URL]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "ndt7/ndt7_client.h"
#include "platform/run_command.h"
#include "platform/winhttp_call_winhttp.h"

// The speed-test operations' failure reasons as text ("" for success).
static std::string failure_text(const lumora::Status& s) { return s ? std::string() : s.reason(); }
// Success comes back as an empty string, so calls can be chained on e.empty(). On failure `out`
// keeps its earlier value, which is why callers start it at 0.
static std::string take_figure(const lumora::Result<double>& r, double& out) {
  if (!r) return r.reason();
  out = *r;
  return {};
}

namespace {

using Clock = std::chrono::steady_clock;

// Median milliseconds of `n` runs of `fn`.
double median_ms(int n, const std::function<void()>& fn) {
  // Needs n of at least 1, since the median is read from this vector by index.
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With n = 7 this is index 3, the fourth fastest, with three runs on either side. An even n
  // would give the upper of the two middle values, not their mean.
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumora;
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_windows BUNDLE LEAF_PEM [SERVICE_URL NDT7_URL]\n");
    return 2;
  }
  const std::string bundle = argv[1];
  const std::string leaf_pem = argv[2];
  constexpr int N = 7;

  std::printf("load CA bundle (%s)             %8.1f ms median of %d\n", "PEM",
              median_ms(N, [&] { winhttp::load_ca_bundle(bundle); }), N);
  // The timed loads above discard their results, so the bundle is loaded once more here to be
  // kept. The leaf's PEM file goes through the same loader and becomes a store of its own.
  const Result<std::shared_ptr<winhttp::CertStore>> roots = winhttp::load_ca_bundle(bundle);
  const Result<std::shared_ptr<winhttp::CertStore>> leaves = winhttp::load_ca_bundle(leaf_pem);
  if (!roots || !leaves) {
    std::fprintf(stderr, "bench_windows: %s\n", (!roots ? roots : leaves).reason().c_str());
    return 1;
  }
  // A null previous context starts the enumeration, so this is the first certificate in the leaf
  // store. The caller owns the context and frees it after the last check.
  PCCERT_CONTEXT leaf = ::CertEnumCertificatesInStore((*leaves)->h, nullptr);
  std::string why;
  // A rejected certificate is timed like an accepted one; `why` is overwritten each time, so the
  // line below reports the last run's verdict.
  const double verify = median_ms(
      N, [&] { why = failure_text(winhttp::verify_server_certificate(leaf, (*roots)->h, "127.0.0.1")); });
  std::printf("check server certificate            %8.1f ms median of %d (%s, %s)\n", verify, N,
              why.empty() ? "accepted" : why.c_str(), winhttp::chain_engine_kind());
  ::CertFreeCertificateContext(leaf);

  Command echo;
  echo.shell_line = "echo x";
  std::printf("run_command cmd /c echo             %8.1f ms median of %d\n",
              median_ms(N, [&] { run_command(echo); }), N);

  // The network part needs both URLs; with just one given it is skipped.
  if (argc >= 5) {
    HttpRequest req;
    req.url = std::string(argv[3]) + "/healthz";
    req.ca_file = bundle;
    bool ok = true;
    // The request stands left of && so that it is still sent after an earlier failure. The other
    // way round, later runs would be skipped and their near-zero times would pull the median down.
    const double https = median_ms(N, [&] { ok = http_request(req).ok() && ok; });
    std::printf("HTTPS GET /healthz (new connection) %8.1f ms median of %d%s\n", https, N,
                ok ? "" : " (some failed)");

    Ndt7ClientOptions opt;
    opt.locate_url = std::string(argv[4]) + "/v2/nearest/ndt/ndt7";
    opt.ca_file = bundle;
    opt.loopback_only = true;
    opt.upload_s = 5;
    SpeedTestClient c = make_ndt7_client(opt);
    double down = 0, up = 0, lat = 0;
    // Each step runs only if those before it succeeded, so `e` holds the first failure's reason.
    std::string e = failure_text(c.create_secure());
    if (e.empty()) e = failure_text(c.select_best_server());
    if (e.empty()) e = take_figure(c.download(), down);
    if (e.empty()) e = take_figure(c.upload(), up);
    if (e.empty()) e = take_figure(c.latency(), lat);
    if (!e.empty()) {
      std::printf("ndt7 over WinHTTP WebSocket         failed: %s\n", e.c_str());
      return 1;
    }
    // The client reports bits per second: 250000000 prints as 250.0.
    std::printf("ndt7 download over WinHTTP          %8.1f Mbit/s\n", down / 1e6);
    std::printf("ndt7 upload over WinHTTP            %8.1f Mbit/s\n", up / 1e6);
    std::printf("ndt7 latency (server MinRTT)        %8.3f ms\n", lat);
  }
  return 0;
}
