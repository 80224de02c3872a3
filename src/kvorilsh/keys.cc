#include "kvorilsh/keys.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/random.h"

namespace kvorilsh {
namespace {

std::string sys_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::expected<void, std::string> write_fd_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string parent_of(const std::string& path) {
  std::filesystem::path p(path);
  auto parent = p.parent_path();
  return parent.empty() ? "." : parent.string();
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::expected<void, std::string> write_new_keyfile(const std::string& path) {
  std::uint8_t key[32];
  if (!base::fill_os_random(key)) return std::unexpected(std::string("at-rest crypto: rng"));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0)
    return std::unexpected(path + " exists; it may be the key of encrypted data — remove it yourself or choose another --out");
  // Written under a temporary name and renamed, so a crash never leaves a short key at the path.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("write " + path + ": " + sys_text(errno));
  auto fail = [&](int e) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected("write " + path + ": " + sys_text(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (auto w = write_fd_all(fd, {reinterpret_cast<const char*>(key), sizeof key}); !w) return fail(EIO);
  if (::fsync(fd) != 0) return fail(errno);
  ::close(fd);
  // link() refuses an existing target, so a file that appeared meanwhile is not replaced either.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    if (e == EEXIST)
      return std::unexpected(path + " exists; it may be the key of encrypted data — remove it yourself or choose another --out");
    return std::unexpected("write " + path + ": " + sys_text(e));
  }
  ::unlink(tmp.c_str());
  sync_dir(parent_of(path));
  return {};
}

int keyfile_gen(const std::string& path) {
  auto r = write_new_keyfile(path);
  if (!r) {
    std::string line = "kvorilsh: keyfile gen: " + r.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  out("wrote a 32-byte at-rest keyfile to " + path + " (0600).\n");
  out("Back it up OFF-BOX now — losing it makes all encrypted data\n"
      "unrecoverable. Configure: encryption.at_rest_enabled = true,\n"
      "encryption.at_rest_keyfile = \"" + path + "\".\n");
  return 0;
}

namespace certs {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

std::string ssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::expected<Pkey, std::string> p256_key() {
  Pkey k(EVP_EC_gen("P-256"));
  if (!k) return std::unexpected(ssl_error());
  return k;
}

bool set_dn(X509_NAME* name, const std::string& cn) {
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                    static_cast<int>(cn.size()), -1, 0) == 1;
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// 1975-01-01 to 4096-01-01, the window the certificates were designed with.
bool set_validity(X509* cert) {
  return ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z") == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z") == 1;
}

bool set_serial(X509* cert) {
  std::uint8_t raw[16];
  if (!base::fill_os_random(raw)) return false;
  raw[0] &= 0x7f;  // positive
  raw[0] |= 0x01;  // never zero, never shortened below 16 bytes
  BIGNUM* bn = BN_bin2bn(raw, sizeof raw, nullptr);
  if (!bn) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

std::expected<Cert, std::string> make_cert(const std::string& cn, EVP_PKEY* key) {
  Cert c(X509_new());
  if (!c || X509_set_version(c.get(), 2) != 1 || !set_serial(c.get()) || !set_validity(c.get()) ||
      !set_dn(X509_get_subject_name(c.get()), cn) || X509_set_pubkey(c.get(), key) != 1)
    return std::unexpected(ssl_error());
  return c;
}

std::expected<std::string, std::string> cert_pem(X509* c) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), c) != 1) return std::unexpected(ssl_error());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::expected<std::string, std::string> key_pem(EVP_PKEY* k) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(ssl_error());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::expected<void, std::string> write_secret(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("write " + path + ": " + sys_text(errno));
  // Narrowed before truncating, so an old file with wider bits never holds the new secret.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected("write " + path + ": " + sys_text(e));
  }
  auto w = write_fd_all(fd, bytes);
  if (w && ::fsync(fd) != 0) w = std::unexpected(sys_text(errno));
  ::close(fd);
  if (!w) return std::unexpected("write " + path + ": " + w.error());
  return {};
}

std::expected<std::vector<std::string>, std::string> generate(const std::string& dir, std::uint64_t nodes) {
  if (nodes == 0) return std::unexpected(std::string("need at least one node certificate (--nodes >= 1)"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("create " + dir + ": " + ec.message());
  auto join = [&](const std::string& name) { return (std::filesystem::path(dir) / name).string(); };
  // Replacing the issuing key would orphan every certificate signed by it.
  struct stat st;
  if (::lstat(join("ca.key").c_str(), &st) == 0)
    return std::unexpected(join("ca.key") +
                           " exists; it is the issuing key of earlier certificates — remove it yourself or choose another --out");

  std::vector<std::string> written;
  auto ca_key = p256_key();
  if (!ca_key) return std::unexpected("CA key: " + ca_key.error());
  auto ca = make_cert("kvoril cluster CA", ca_key->get());
  if (!ca) return std::unexpected("CA params: " + ca.error());
  if (X509_set_issuer_name(ca->get(), X509_get_subject_name(ca->get())) != 1 ||
      !add_ext(ca->get(), ca->get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(ca->get(), ca->get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !add_ext(ca->get(), ca->get(), NID_subject_key_identifier, "hash"))
    return std::unexpected("CA params: " + ssl_error());
  if (X509_sign(ca->get(), ca_key->get(), EVP_sha256()) == 0) return std::unexpected("self-sign CA: " + ssl_error());
  auto ca_pem = cert_pem(ca->get());
  if (!ca_pem) return std::unexpected("self-sign CA: " + ca_pem.error());
  auto ca_key_pem = key_pem(ca_key->get());
  if (!ca_key_pem) return std::unexpected("CA key: " + ca_key_pem.error());
  if (auto w = write_secret(join("ca.crt"), *ca_pem); !w) return std::unexpected(w.error());
  written.push_back(join("ca.crt"));
  if (auto w = write_secret(join("ca.key"), *ca_key_pem); !w) return std::unexpected(w.error());
  written.push_back(join("ca.key"));

  for (std::uint64_t i = 1; i <= nodes; ++i) {
    std::string n = std::to_string(i);
    auto key = p256_key();
    if (!key) return std::unexpected("node" + n + " key: " + key.error());
    auto cert = make_cert("kvoril node " + n, key->get());
    if (!cert) return std::unexpected("node" + n + " params: " + cert.error());
    if (X509_set_issuer_name(cert->get(), X509_get_subject_name(ca->get())) != 1 ||
        !add_ext(cert->get(), ca->get(), NID_subject_alt_name, "DNS:kvoril") ||
        !add_ext(cert->get(), ca->get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !add_ext(cert->get(), ca->get(), NID_authority_key_identifier, "keyid:always"))
      return std::unexpected("node" + n + " params: " + ssl_error());
    if (X509_sign(cert->get(), ca_key->get(), EVP_sha256()) == 0)
      return std::unexpected("sign node" + n + ": " + ssl_error());
    auto pem = cert_pem(cert->get());
    if (!pem) return std::unexpected("sign node" + n + ": " + pem.error());
    auto kp = key_pem(key->get());
    if (!kp) return std::unexpected("node" + n + " key: " + kp.error());
    if (auto w = write_secret(join("node" + n + ".crt"), *pem); !w) return std::unexpected(w.error());
    written.push_back(join("node" + n + ".crt"));
    if (auto w = write_secret(join("node" + n + ".key"), *kp); !w) return std::unexpected(w.error());
    written.push_back(join("node" + n + ".key"));
  }
  return written;
}

}  // namespace certs
}  // namespace kvorilsh
