// Inputs the service's fuzz targets (fuzz/) found to break a parser's
// promise, each kept beside its fix, and in fuzz/crashes/ for the replay.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <string>
#include <vector>

#include "rules/settings.h"
#include "rules/request_route.h"

namespace lumora::service {
namespace {

// The request time limit is added to the clock for every request: a value
// past a day is refused at start instead of overflowing the deadline.
TEST(FuzzFound, RequestTimeLimitBounded) {
  const struct {
    const char* value;
    bool accepted;
  } cases[] = {
      {"10000", true}, {"600000", true}, {"600001", false}, {"9223372036854775807", false}, {"0", false},
  };
  for (const auto& c : cases) {
    const auto r = parse_settings({"--secret-file", "s", "--request-timeout-ms", c.value});
    EXPECT_EQ(r.ok() && std::holds_alternative<ServerSettings>(*r), c.accepted) << c.value;
    if (!c.accepted) {
      EXPECT_FALSE(r.ok()) << c.value;
    }
  }
}

// A chunked request's last chunk and trailer arriving a few bytes at a time
// tripped an assertion in Beast's chunk parser (it took the last chunk for
// at least five bytes long) and aborted a debug build. The parser itself
// reads within what it is given; the assertions are off in every build.
// Each input is fed `piece` bytes at a time, as the session's reads would.
TEST(FuzzFound, LastChunkAndTrailerInSmallPieces) {
  namespace http = boost::beast::http;
  const std::string found =
      "Pwifi HT HTTP/1.1\r\nHost:ylpion/json\r\nTransfer-Encoding: chunkeD\r\n\r\n0\r\nPTP/,1\nllo";
  const std::string head = "POST /log-wifi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string wire;
    std::size_t piece;
    bool done;  // the request is complete; otherwise more is awaited
    const char* body;
  } cases[] = {
      {found, 1, false, ""},
      {found, 2, false, ""},
      {found, 3, false, ""},
      {head + "0\r\nX-T: 1\r\n\r\n", 1, true, ""},
      {head + "0\r\nX-T: 1\r\n\r\n", 2, true, ""},
      {head + "0;e=1\r\n\r\n", 1, true, ""},
      {head + "2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n", 1, true, "{}"},
  };
  for (const auto& c : cases) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(MAX_BODY_BYTES);
    parser.header_limit(MAX_HEADER_BYTES);
    std::string buffer;
    boost::beast::error_code ec;
    for (std::size_t at = 0; at < c.wire.size() && !parser.is_done();) {
      buffer.append(c.wire.substr(at, c.piece));
      at += c.piece;
      const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
      ASSERT_LE(used, buffer.size());
      buffer.erase(0, used);
      if (ec == http::error::need_more) ec = {};
      ASSERT_FALSE(ec) << c.piece << " " << c.wire << ": " << ec.message();
    }
    EXPECT_EQ(parser.is_done(), c.done) << c.piece << " " << c.wire;
    if (c.done) {
      EXPECT_EQ(parser.get().body(), c.body) << c.wire;
    }
  }
}

}  // namespace
}  // namespace lumora::service
