#pragma once
// Certificates and private keys from PEM files.
//
// Certificates: every "CERTIFICATE" block, in file order. Private key: the first block holding a
// PKCS #1 RSA key ("RSA PRIVATE KEY"), a PKCS #8 key ("PRIVATE KEY") or a SEC 1 EC key ("EC
// PRIVATE KEY"). Other blocks are skipped. Errors are display texts: "open {path}: {reason}",
// "parse certs {path}: {reason}", "no certificates in {path}", "parse key {path}: {reason}",
// "no private key in {path}".

#include <openssl/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kvoril_net {

using Der = std::vector<std::uint8_t>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

std::expected<std::vector<Der>, std::string> load_certs(const std::string& path);
std::expected<PrivateKey, std::string> load_key(const std::string& path);

}  // namespace kvoril_net
