// The servers' TLS settings: the widely used "intermediate" profile.
#pragma once
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "result.h"

namespace lumora::service {

// TLS 1.2 and 1.3 only; in TLS 1.2 ECDHE key exchange with AEAD ciphers
// (AES-GCM, ChaCha20-Poly1305) only; the server's order of preference; no
// compression, no renegotiation.
Status apply_server_tls_profile(boost::asio::ssl::context& ctx);

// A listener's TLS context: the profile above, the certificate chain and the
// private key from their PEM files; or why not, naming the file.
lumora::Result<std::shared_ptr<boost::asio::ssl::context>> make_server_tls(const std::string& cert_file,
                                                                           const std::string& key_file);

}  // namespace lumora::service
