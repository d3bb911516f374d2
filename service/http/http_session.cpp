// The listeners' shared session parts that need no template.
#include "http/http_session.h"

#include "contract.h"
#include "rules/json_text.h"

namespace lumora::service {

namespace http = boost::beast::http;

std::size_t header_end(std::string_view bytes) {
  const auto at = bytes.find("\r\n\r\n");
  return at == std::string_view::npos ? at : at + 4;
}

bool has_obs_fold(std::string_view header) {
  for (std::size_t i = 0; i + 1 < header.size(); ++i)
    if (header[i] == '\n' && (header[i + 1] == ' ' || header[i + 1] == '\t')) return true;
  return false;
}

bool transfer_coding_refused(const http::fields& f) {
  const auto [first, last] = f.equal_range(http::field::transfer_encoding);
  if (first == last) return false;
  boost::beast::string_view coding;  // the last one named
  for (auto it = first; it != last; ++it)
    for (const auto& token : http::token_list(it->value())) coding = token;
  return !boost::beast::iequals(coding, "chunked");
}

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
