// The collection service's HTTP layer without a socket: the bytes of one
// connection through Beast's request parser with the service's limits, as
// they arrive in pieces, then the endpoints' request rules for each request
// read. The first byte sets the piece size; the rest is the connection.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "rules/dashboard_request.h"
#include "rules/request_route.h"
#include "rules/validate.h"

using namespace lumora;
using namespace lumora::service;
namespace http = boost::beast::http;

namespace {

std::string_view sv(boost::beast::string_view v) { return {v.data(), v.size()}; }

void check_loggable(const std::string& s) {
  FUZZ_CHECK(!s.empty() && s.size() <= 103);
  for (char c : s) FUZZ_CHECK(c > 0x20 && c < 0x7F);
}

bool in_range(double v, double hi) { return std::isfinite(v) && v >= 0 && v <= hi; }

void check_routed(const http::request<http::string_body>& req) {
  const std::string_view target = sv(req.target());
  const std::string_view path = target.substr(0, target.find('?'));
  check_loggable(loggable(sv(req.method_string())));
  check_loggable(loggable(target));
  const Endpoint e = endpoint_of(path, true);
  if (e == Endpoint::Dashboard) {
    (void)form_fields(req.body());
    (void)form_fields(target.substr(std::min(target.size(), path.size() + 1)));
    (void)cookie_value(sv(req[http::field::cookie]), "lumora_dashboard");
    return;
  }
  const auto r =
      check_request(e, sv(req.method_string()), path, sv(req[http::field::content_type]), req.body());
  if (!r) {
    const Failure& no = r.failure();
    FUZZ_CHECK(no.status >= 400 && no.status < 500);
    FUZZ_CHECK(!no.reason.empty() && !no.field.empty() && !no.rule.empty());
    FUZZ_CHECK(no.reason.rfind(no.field + ": " + no.rule + "; received ", 0) == 0);
    FUZZ_CHECK(no.status != 405 || sv(req.method_string()) != allowed_method(e));
    FUZZ_CHECK(e != Endpoint::NotFound || no.status == 404);
    return;
  }
  FUZZ_CHECK(e == Endpoint::Lookup || e == Endpoint::Upload || e == Endpoint::Vote);
  if (const auto* l = std::get_if<LookupOf>(&*r)) {
    FUZZ_CHECK(e == Endpoint::Lookup && req.method() == http::verb::get);
    FUZZ_CHECK(fuzz::is_canonical_bssid(l->bssid));
    return;
  }
  FUZZ_CHECK(req.method() == http::verb::post && is_json_content_type(sv(req[http::field::content_type])));
  const Write& w = std::get<Write>(*r);
  if (const auto* m = std::get_if<Measurement>(&w)) {
    FUZZ_CHECK(e == Endpoint::Upload && is_official_building(m->location));
    FUZZ_CHECK(in_range(m->download, MAX_THROUGHPUT_MBPS) && in_range(m->packet_loss, MAX_PERCENT));
    if (m->bssid) FUZZ_CHECK(fuzz::is_canonical_bssid(*m->bssid));
  } else {
    const auto& v = std::get<Vote>(w);
    FUZZ_CHECK(e == Endpoint::Vote && fuzz::is_canonical_bssid(v.bssid));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : static_cast<std::size_t>(data[0]);
  const std::string_view wire = fuzz::as_text(data + 1, size - 1);
  std::size_t arrived = 0;  // bytes of `wire` handed over so far
  std::string buffer;       // arrived, not yet consumed by the parser
  auto arrive = [&] {
    const std::size_t n = std::min(piece, wire.size() - arrived);
    buffer.append(wire.substr(arrived, n));
    arrived += n;
    return n > 0;
  };
  // Requests on one kept-alive connection, as the session reads them.
  for (int requests = 0; requests < 16; ++requests) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(MAX_BODY_BYTES);
    parser.header_limit(MAX_HEADER_BYTES);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      if (buffer.empty() && !arrive()) {
        // The connection ended: between requests that is a plain close (the
        // session stops reading); mid-request the parser judges it.
        if (!parser.got_some()) return 0;
        parser.put_eof(ec);
        break;
      }
      // The parser reads from an allocation of exactly the bytes arrived, so
      // that a read past them is a heap overflow ASan reports (a string's
      // spare capacity would hide it).
      const auto exact = std::make_unique<char[]>(buffer.size());
      std::memcpy(exact.get(), buffer.data(), buffer.size());
      const std::size_t used = parser.put(boost::asio::buffer(exact.get(), buffer.size()), ec);
      FUZZ_CHECK(used <= buffer.size());
      buffer.erase(0, used);
      if (ec == http::error::need_more || (!ec && used == 0)) {
        ec = {};
        if (!arrive()) {
          if (!parser.got_some()) return 0;
          parser.put_eof(ec);
          break;
        }
        continue;
      }
      if (ec) break;
    }
    if (ec) {
      // Every failure is the parser's own verdict: the session answers 400,
      // 413 or 431, or drops a connection that ended mid-request.
      FUZZ_CHECK(&ec.category() == &http::make_error_code(http::error::bad_method).category());
      return 0;
    }
    if (!parser.is_done()) return 0;  // the connection ended between requests
    const auto& req = parser.get();
    FUZZ_CHECK(req.body().size() <= MAX_BODY_BYTES);
    check_routed(req);
    if (!req.keep_alive()) return 0;
  }
  return 0;
}
