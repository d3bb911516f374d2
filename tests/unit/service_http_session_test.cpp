// What every listener answers to a read of a request that failed.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "http/http_session.h"

namespace lumora::service {
namespace {

namespace http = boost::beast::http;

TEST(ReadRefusal, EachWayAReadFailsHasItsReplyOrAClose) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    boost::beast::error_code ec;
    ReadEnd end;
    std::size_t body_bytes;
    int status;  // 0: closed without a reply
    const char* message;
  };
  const Case cases[] = {
      {"an idle wait ran out",
       boost::asio::error::operation_aborted,
       {true, false, false},
       MAX_BODY_BYTES,
       0,
       ""},
      {"a request begun ran out",
       boost::asio::error::operation_aborted,
       {true, true, false},
       MAX_BODY_BYTES,
       408,
       "request: must arrive whole within 700 ms"},
      {"time runs out before a bad byte speaks",
       http::error::bad_method,
       {true, true, false},
       MAX_BODY_BYTES,
       408,
       "request: must arrive whole within 700 ms"},
      {"a header too long",
       http::error::header_limit,
       {false, true, false},
       MAX_BODY_BYTES,
       431,
       "headers: must be at most 8192 bytes; received more"},
      {"a header past the buffer",
       http::error::buffer_overflow,
       {false, true, false},
       MAX_BODY_BYTES,
       431,
       "headers: must be at most 8192 bytes; received more"},
      {"a chunk line past the buffer",
       http::error::buffer_overflow,
       {false, true, true},
       MAX_BODY_BYTES,
       400,
       "body: a chunk line, chunk extension or trailer must end within 25600 bytes"},
      {"the buffer follows the body limit",
       http::error::buffer_overflow,
       {false, true, true},
       8192,
       400,
       "body: a chunk line, chunk extension or trailer must end within 17408 bytes"},
      {"a body too long",
       http::error::body_limit,
       {false, true, true},
       MAX_BODY_BYTES,
       413,
       "body: must be at most 16384 bytes; received more"},
      {"not HTTP",
       http::error::bad_method,
       {false, true, false},
       MAX_BODY_BYTES,
       400,
       "request: must be well-formed HTTP/1.1; bad method"},
      {"the peer closed between requests",
       http::error::end_of_stream,
       {false, false, false},
       MAX_BODY_BYTES,
       0,
       ""},
      {"the peer closed inside a request",
       http::error::partial_message,
       {false, true, true},
       MAX_BODY_BYTES,
       0,
       ""},
      {"the peer reset", boost::asio::error::connection_reset, {false, true, false}, MAX_BODY_BYTES, 0, ""},
  };
  for (const auto& c : cases) {
    const auto f = read_refusal(c.ec, c.end, c.body_bytes, milliseconds(700));
    ASSERT_EQ(f.has_value(), c.status != 0) << c.name;
    if (!f) continue;
    EXPECT_EQ(f->status, c.status) << c.name;
    EXPECT_EQ(f->reason, c.message) << c.name;
  }
}

TEST(ReadRefusal, TheErrorBodyIsJsonWhateverTheMessageHolds) {
  EXPECT_EQ(json_error_body("rate: slow down"), R"({"message":"rate: slow down","status":"error"})");
  // A path copied from a request may not be UTF-8: replaced, not thrown on.
  EXPECT_EQ(json_error_body("path: \xff"), "{\"message\":\"path: \xEF\xBF\xBD\",\"status\":\"error\"}");
}

}  // namespace
}  // namespace lumora::service
