// The test HTTPS client, compiled once for every test that uses it: its Beast
// and Asio templates are the heaviest part of a service test to build.
#include "service_testkit.h"

namespace lumora::testkit {

Reply send(unsigned short port, const Request& rq, const std::string& host) {
  Reply out;
  try {
    net::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(std::string(LUMORA_TEST_PKI) + "/ca.pem");
    ctx.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    auto& sock = beast::get_lowest_layer(stream).socket();
    const tcp::endpoint ep(net::ip::make_address(host), port);
    sock.open(ep.protocol());
    if (!rq.source.empty()) sock.bind(tcp::endpoint(net::ip::make_address(rq.source), 0));
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(15));
    sock.connect(ep);
    http::request<http::string_body> req(http::string_to_verb(rq.method), rq.target, 11);
    req.set(http::field::host, host);
    if (!rq.content_type.empty() && rq.method != "GET") req.set(http::field::content_type, rq.content_type);
    for (auto& [k, v] : rq.headers) req.set(k, v);
    req.body() = rq.body;
    if (rq.chunked) req.chunked(true);
    else if (rq.method != "GET" || !rq.body.empty()) req.prepare_payload();
    req.keep_alive(false);
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    beast::flat_buffer buf;
    if (rq.tls) {
      stream.set_verify_callback(ssl::host_name_verification(host));
      stream.handshake(ssl::stream_base::client);
      beast::error_code wec;
      http::write(stream, req, wec);  // the server may answer early and close
      http::read(stream, buf, parser);
    } else {
      auto& plain = beast::get_lowest_layer(stream);
      beast::error_code wec;
      http::write(plain, req, wec);
      http::read(plain, buf, parser);
    }
    const auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    out.body = res.body();
    for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace lumora::testkit
