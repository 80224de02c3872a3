#include "kvorilsh/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/test_peers.h"

namespace kvorilsh {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kvorilsh-keys-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

unsigned mode_of(const fs::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(Keyfile, NewKeyIs32BytesOwnerOnlyAndNeverReplaced) {
  TempDir t;
  auto path = (t.path / "k").string();
  ASSERT_TRUE(write_new_keyfile(path));
  EXPECT_EQ(fs::file_size(path), 32u);
  EXPECT_EQ(mode_of(path), 0600u);
  std::string first = slurp(path);

  // An existing file may be the only key of encrypted data.
  auto again = write_new_keyfile(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), path + " exists; it may be the key of encrypted data — remove it yourself or choose another --out");
  EXPECT_EQ(slurp(path), first);
  ASSERT_TRUE(write_new_keyfile((t.path / "k2").string()));
  EXPECT_NE(slurp(t.path / "k2"), first);

  auto missing = write_new_keyfile((t.path / "no/such/k").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("write " + (t.path / "no/such/k").string() + ": ")) << missing.error();
  EXPECT_FALSE(fs::exists(t.path / "no"));
  // No temporary file is left behind.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path)) ++n;
  EXPECT_EQ(n, 2u);
}

TEST(Certs, CaAndLeavesVerifyWithOpenssl) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) KVORIL_PEER_MISSING() << "openssl is not installed";
  TempDir t;
  auto dir = (t.path / "a/b/c").string();
  EXPECT_EQ(certs::generate(dir, 0).error(), "need at least one node certificate (--nodes >= 1)");
  EXPECT_FALSE(fs::exists(t.path / "a"));

  auto files = certs::generate(dir, 2);
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> names;
  for (const auto& f : *files) {
    names.push_back(fs::path(f).filename().string());
    EXPECT_EQ(mode_of(f), 0600u) << f;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ca.crt", "ca.key", "node1.crt", "node1.key", "node2.crt", "node2.key"}));

  std::string verify = run("openssl verify -CAfile " + dir + "/ca.crt " + dir + "/node1.crt " + dir + "/node2.crt");
  EXPECT_NE(verify.find(dir + "/node1.crt: OK"), std::string::npos) << verify;
  EXPECT_NE(verify.find(dir + "/node2.crt: OK"), std::string::npos) << verify;
  std::string leaf = run("openssl x509 -noout -text -in " + dir + "/node2.crt");
  EXPECT_NE(leaf.find("DNS:kvoril"), std::string::npos) << leaf;
  EXPECT_NE(leaf.find("CN = kvoril node 2"), std::string::npos) << leaf;
  EXPECT_NE(leaf.find("prime256v1"), std::string::npos) << leaf;
  EXPECT_NE(leaf.find("ecdsa-with-SHA256"), std::string::npos) << leaf;
  EXPECT_NE(leaf.find("Digital Signature, Key Encipherment"), std::string::npos) << leaf;
  EXPECT_EQ(leaf.find("CA:TRUE"), std::string::npos) << leaf;
  std::string ca = run("openssl x509 -noout -text -in " + dir + "/ca.crt");
  EXPECT_NE(ca.find("CA:TRUE"), std::string::npos) << ca;
  EXPECT_EQ(ca.find("pathlen"), std::string::npos) << ca;
  EXPECT_NE(ca.find("Digital Signature, Certificate Sign, CRL Sign"), std::string::npos) << ca;
  EXPECT_NE(ca.find("Not Before: Jan  1 00:00:00 1975 GMT"), std::string::npos) << ca;
  EXPECT_NE(ca.find("Not After : Jan  1 00:00:00 4096 GMT"), std::string::npos) << ca;
  std::string key = run("openssl pkey -noout -text -in " + dir + "/node1.key");
  EXPECT_NE(key.find("P-256"), std::string::npos) << key;
  EXPECT_TRUE(slurp(dir + "/node1.key").starts_with("-----BEGIN PRIVATE KEY-----"));

  // The issuing key of these certificates is never replaced.
  auto again = certs::generate(dir, 1);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("ca.key exists"), std::string::npos) << again.error();
}

TEST(Certs, WriteSecretNarrowsAnExistingFile) {
  TempDir t;
  auto p = t.path / "s";
  { std::ofstream(p) << "old contents that are longer"; }
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(certs::write_secret(p.string(), "new"));
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(slurp(p), "new");
  auto bad = certs::write_secret((t.path / "missing/x").string(), "y");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("write " + (t.path / "missing/x").string() + ": "));
}

}  // namespace
}  // namespace kvorilsh
