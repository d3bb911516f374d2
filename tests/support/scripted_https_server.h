// A scripted HTTPS server on loopback for client tests: real TLS with the
// test CA's server certificate, canned replies in order, every request
// recorded. Header-only (Boost.Beast over Boost.Asio and OpenSSL).
//
//   ScriptedHttpsServer server({Reply::json(200, R"({"status": "success"})")});
//   ... client calls server.base() + "/log-wifi" ...
//   server.requests()[0].body
//
// Replies are used one per request in order; once the script runs out its
// last reply repeats. Each connection serves one request on its own thread.
#pragma once
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os_info.h"
#include "test_paths.h"

namespace lumora::testing {

// Points SSL_CERT_FILE at the CA bundle the build ships beside the program
// (Mozilla's roots plus the test CA), as the program does at start-up.
inline void use_shipped_ca_bundle() {
  set_env("SSL_CERT_FILE", std::string(LUMORA_BUILD_DIR) + "/lumora-ca-bundle.pem");
}

struct Reply {
  enum class Mode {
    Answer,       // send status, content type and body
    NeverAnswer,  // read the request, then stay silent until the server ends
    Close,        // read the request, then close the connection without a reply
  };
  Mode mode = Mode::Answer;
  int status = 200;
  std::string content_type = "application/json";
  std::string body;

  static Reply json(int status, std::string body) {
    return {Mode::Answer, status, "application/json", std::move(body)};
  }
  static Reply html(int status, std::string body) {
    return {Mode::Answer, status, "text/html", std::move(body)};
  }
  static Reply never_answer() { return {Mode::NeverAnswer, 0, "", ""}; }
  static Reply close() { return {Mode::Close, 0, "", ""}; }
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or "" when absent.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (boost::beast::iequals(n, name)) return v;
    }
    return "";
  }
  bool has_header(const std::string& name) const {
    for (const auto& h : headers) {
      if (boost::beast::iequals(h.first, name)) return true;
    }
    return false;
  }
};

class ScriptedHttpsServer {
 public:
  // cert_stem selects the certificate in LUMORA_TEST_PKI: "server" (signed by
  // the test CA) or "rogue" (from an unrelated CA).
  explicit ScriptedHttpsServer(std::vector<Reply> script, const std::string& cert_stem = "server")
      : script_(std::move(script)), ssl_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    const std::string pki = LUMORA_TEST_PKI;
    ssl_.use_certificate_chain_file(pki + "/" + cert_stem + ".pem");
    ssl_.use_private_key_file(pki + "/" + cert_stem + ".key", boost::asio::ssl::context::pem);
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedHttpsServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    released_.notify_all();
    // Wake the blocking accept with a connection of our own.
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket wake(io);
      wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    accept_thread_.join();
    std::vector<std::thread> sessions;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sessions.swap(sessions_);
    }
    for (auto& t : sessions) t.join();
  }

  ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
  ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT", the form of a service base address.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // A loopback port with nothing listening on it (bound, then released).
  static std::uint16_t closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

 private:
  void accept_loop() {
    for (;;) {
      boost::asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      sessions_.emplace_back([this, s = std::make_shared<boost::asio::ip::tcp::socket>(
                                        std::move(sock))]() mutable { serve(std::move(*s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket sock) {
    namespace beast = boost::beast;
    namespace http = boost::beast::http;
    try {
      beast::ssl_stream<boost::asio::ip::tcp::socket&> stream(sock, ssl_);
      stream.handshake(boost::asio::ssl::stream_base::server);
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(stream, buffer, req);

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = req.body();
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const std::size_t i = requests_.size();
        requests_.push_back(std::move(rec));
        if (!script_.empty()) reply = script_[i < script_.size() ? i : script_.size() - 1];
      }

      switch (reply.mode) {
        case Reply::Mode::NeverAnswer: {
          std::unique_lock<std::mutex> lock(mu_);
          released_.wait(lock, [this] { return stopping_; });
          return;
        }
        case Reply::Mode::Close:
          sock.close();
          return;
        case Reply::Mode::Answer:
          break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::server, "scripted");
      if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
      res.keep_alive(false);
      res.body() = reply.body;
      res.prepare_payload();
      http::write(stream, res);
      boost::system::error_code ignored;
      stream.shutdown(ignored);
    } catch (...) {
      // The client went away or refused our certificate: nothing to serve.
    }
  }

  std::vector<Reply> script_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> sessions_;
};

}  // namespace lumora::testing
