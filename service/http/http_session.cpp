// The listeners' shared session parts that need no template.
#include "http/http_session.h"

#include "contract.h"
#include "rules/json_text.h"

namespace lumora::service {

namespace http = boost::beast::http;

std::string json_error_body(std::string_view message) {
  return json_text({{REPLY_STATUS, STATUS_ERROR}, {REPLY_MESSAGE, std::string(message)}});
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return log_text(x.what());
  } catch (...) {
    return "unknown exception";
  }
}

std::optional<Failure> read_refusal(const boost::beast::error_code& ec, const ReadEnd& end,
                                    std::size_t body_bytes, std::chrono::milliseconds limit) {
  if (end.timed_out) {
    if (!end.got_some) return std::nullopt;  // an idle wait ended
    return refused(408, "request: must arrive whole within " + std::to_string(limit.count()) + " ms");
  }
  if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
    if (!end.header_done)
      return refused(
          431, "headers: must be at most " + std::to_string(MAX_HEADER_BYTES) + " bytes; received more");
    return refused(400, "body: a chunk line, chunk extension or trailer must end within " +
                            std::to_string(read_buffer_bytes(body_bytes)) + " bytes");
  }
  if (ec == http::error::body_limit)
    return refused(413, "body: must be at most " + std::to_string(body_bytes) + " bytes; received more");
  const bool parse_error = &ec.category() == &http::make_error_code(http::error::bad_method).category();
  if (parse_error && ec != http::error::end_of_stream && ec != http::error::partial_message)
    return refused(400, "request: must be well-formed HTTP/1.1; " + ec.message());
  return std::nullopt;  // closed by the peer, reset, or cancelled at shutdown
}

void prepare_reply(http::response<http::string_body>& res, const ReplyHeaders& h, unsigned version,
                   http::status status, const char* content_type, std::string body, bool keep_alive) {
  res.version(version);
  res.result(status);
  res.set(http::field::server, h.server);
  if (res[http::field::content_type].empty()) res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, h.cache_control);
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
}

}  // namespace lumora::service
