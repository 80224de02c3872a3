#include "kvoril_net/pem.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace kvoril_net {

void PkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct PemBlock {
  std::string name;
  Der data;
};

std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed PEM";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:x}", code);
}

std::expected<BioPtr, std::string> open_file(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("open {}: file name contained an unexpected NUL byte",
                                       std::string_view(path.c_str())));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    int err = errno;
    return std::unexpected(
        fmt::format("open {}: {} (os error {})", path, std::strerror(err), err));
  }
  BioPtr bio(BIO_new_fp(f, BIO_CLOSE));
  if (!bio) {
    std::fclose(f);
    return std::unexpected(fmt::format("open {}: out of memory", path));
  }
  return bio;
}

// Every PEM block of the file, or the reader's error text.
std::expected<std::vector<PemBlock>, std::string> read_blocks(BIO* bio) {
  std::vector<PemBlock> blocks;
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return blocks;
      }
      return std::unexpected(openssl_reason());
    }
    PemBlock block{name, Der(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    blocks.push_back(std::move(block));
  }
}

}  // namespace

std::expected<std::vector<Der>, std::string> load_certs(const std::string& path) {
  auto bio = open_file(path);
  if (!bio) return std::unexpected(bio.error());
  auto blocks = read_blocks(bio->get());
  if (!blocks) return std::unexpected(fmt::format("parse certs {}: {}", path, blocks.error()));
  std::vector<Der> certs;
  for (auto& b : *blocks)
    if (b.name == "CERTIFICATE") certs.push_back(std::move(b.data));
  if (certs.empty()) return std::unexpected(fmt::format("no certificates in {}", path));
  return certs;
}

std::expected<PrivateKey, std::string> load_key(const std::string& path) {
  auto bio = open_file(path);
  if (!bio) return std::unexpected(bio.error());
  auto blocks = read_blocks(bio->get());
  if (!blocks) return std::unexpected(fmt::format("parse key {}: {}", path, blocks.error()));
  for (const auto& b : *blocks) {
    int type = 0;
    if (b.name == "RSA PRIVATE KEY") {
      type = EVP_PKEY_RSA;
    } else if (b.name == "EC PRIVATE KEY") {
      type = EVP_PKEY_EC;
    } else if (b.name != "PRIVATE KEY") {
      continue;
    }
    const unsigned char* p = b.data.data();
    EVP_PKEY* key = type == 0 ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.data.size()))
                              : d2i_PrivateKey(type, nullptr, &p, static_cast<long>(b.data.size()));
    if (!key) return std::unexpected(fmt::format("parse key {}: {}", path, openssl_reason()));
    return PrivateKey(key);
  }
  return std::unexpected(fmt::format("no private key in {}", path));
}

}  // namespace kvoril_net
