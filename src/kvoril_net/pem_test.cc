#include "kvoril_net/pem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "kvoril_net/testing.h"

namespace kvoril_net {
namespace {

class PemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new testing::CertDir(); }
  static void TearDownTestSuite() { delete certs_; }
  static testing::CertDir* certs_;
};
testing::CertDir* PemTest::certs_ = nullptr;

TEST_F(PemTest, KeyIsTheFirstPrivateKeyBlockOfAnyAcceptedKind) {
  testing::run("openssl genrsa -traditional -out " + certs_->path("rsa1.pem") + " 1024");
  struct Case {
    const char* file;
    int type;
  } cases[] = {{"key.pem", EVP_PKEY_EC},       // PKCS #8
               {"sec1.pem", EVP_PKEY_EC},      // SEC 1
               {"combined.pem", EVP_PKEY_EC},  // certificate block skipped
               {"rsa1.pem", EVP_PKEY_RSA}};    // PKCS #1
  for (const auto& c : cases) {
    auto key = load_key(certs_->path(c.file));
    ASSERT_TRUE(key.has_value()) << c.file << ": " << key.error();
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), c.type) << c.file;
  }
}

TEST_F(PemTest, FilesWithoutTheWantedBlocksNameThePath) {
  std::string cert = certs_->path("cert.pem");
  std::string key = certs_->path("key.pem");
  std::string empty = certs_->path("empty.pem");
  std::ofstream(empty) << "nothing here\n";
  EXPECT_EQ(load_key(cert).error(), "no private key in " + cert);
  EXPECT_EQ(load_certs(key).error(), "no certificates in " + key);
  EXPECT_EQ(load_certs(empty).error(), "no certificates in " + empty);
  std::string missing = certs_->path("missing.pem");
  EXPECT_EQ(load_certs(missing).error(),
            "open " + missing + ": No such file or directory (os error 2)");
  EXPECT_TRUE(load_key(std::string("a\0b", 3)).error().starts_with("open a: "));
}

TEST_F(PemTest, CertificatesInFileOrderAndDamagedBlocksAreParseErrors) {
  std::string two = certs_->path("two.pem");
  std::string cert_text = testing::read_file(certs_->dir / "cert.pem");
  std::ofstream(two) << cert_text << testing::read_file(certs_->dir / "sec1.pem") << cert_text;
  auto certs = load_certs(two);
  ASSERT_TRUE(certs.has_value()) << certs.error();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0], (*certs)[1]);

  std::string broken = certs_->path("broken.pem");
  std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(load_certs(broken).error().starts_with("parse certs " + broken + ": "));
  std::string bad_key = certs_->path("badkey.pem");
  std::ofstream(bad_key) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_TRUE(load_key(bad_key).error().starts_with("parse key " + bad_key + ": "));
}

}  // namespace
}  // namespace kvoril_net
