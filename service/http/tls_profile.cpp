#include "http/tls_profile.h"

#include <openssl/ssl.h>

namespace lumora::service {

namespace {
constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* TLS13_SUITES =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* GROUPS = "X25519:prime256v1:secp384r1";
}  // namespace

Status apply_server_tls_profile(boost::asio::ssl::context& ctx) {
  SSL_CTX* c = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return fail("cannot limit TLS to versions 1.2 and 1.3");
  if (SSL_CTX_set_cipher_list(c, TLS12_CIPHERS) != 1) return fail("cannot set the TLS 1.2 ciphers");
  if (SSL_CTX_set_ciphersuites(c, TLS13_SUITES) != 1) return fail("cannot set the TLS 1.3 suites");
  if (SSL_CTX_set1_groups_list(c, GROUPS) != 1) return fail("cannot set the key exchange groups");
  // No session tickets: their key would live as long as the process, and
  // anyone who read it could decrypt every recorded session resumed with
  // it. Resumption goes through the server's own session cache instead.
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                             SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                             SSL_OP_NO_TICKET);
  return Done{};
}

lumora::Result<std::shared_ptr<boost::asio::ssl::context>> make_server_tls(const std::string& cert_file,
                                                                           const std::string& key_file) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  if (const Status tls = apply_server_tls_profile(*ctx); !tls) return lumora::fail(tls.reason());
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return lumora::fail("cannot load the TLS certificate " + cert_file + ": " + ec.message());
  ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return lumora::fail("cannot load the TLS key " + key_file + ": " + ec.message());
  return ctx;
}

}  // namespace lumora::service
