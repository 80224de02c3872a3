// Users, grants and MQTT through the cluster node: a password leaves the node only as a
// verifier and every member stores the same one, grants made on one member hold on the others,
// the poisoned-lock answers, and forwarding MQTT payloads with its time limit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kvoril_cluster/exec/executor_testing.h"
#include "kvoril_sql/parser.h"

namespace kvoril_cluster::exec {
namespace {

namespace fs = std::filesystem;
using kvoril_auth::rbac::Object;
using kvoril_auth::rbac::Privilege;
using kvoril_auth::scram::ScramCredential;
using testing::exec_text;
using testing::Ring;

// Searched for as raw bytes in logs and data files, so it must be text that would not turn up
// there by chance.
constexpr std::string_view kPassword = "Secr3t!";

// The data-directory files that hold the text.
std::vector<fs::path> files_holding(const fs::path& root, std::string_view text) {
  std::vector<fs::path> out;
  // Walks subdirectories too and reads each file whole and in binary, so a match is found wherever
  // it lies in the file.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

// An empty string stands for a missing user, so callers must rule it out before comparing two
// members.
std::string stored_credential(node::Node& n, const std::string& user) {
  auto db = n.db().read();
  const auto& users = (*db)->catalog().users;
  auto it = users.find(user);
  return it == users.end() ? std::string() : it->second.credential;
}

// Creates a user on one member, alters it on another, and after each step looks for the password
// in the data files and compares the verifiers in the catalogs.
TEST(UserBridges, APasswordTravelsOnlyAsOneVerifierThatEveryMemberStores) {
  Ring ring(3, 3);
  ::testing::internal::CaptureStderr();
  const std::string created =
      exec_text(ring.node(0), "CREATE USER u PASSWORD '" + std::string(kPassword) + "'");
  // The capture spans only the CREATE USER, so the search below covers what was logged while it
  // ran.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(created, "ok");
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  const std::string verifier = stored_credential(ring.node(0), "u");
  // Needed before the loop: if no member had stored the user, the empty strings would all compare
  // equal and pass.
  ASSERT_FALSE(verifier.empty());
  for (node::Node* n : ring.live()) {
    EXPECT_EQ(stored_credential(*n, "u"), verifier);
    // Each member can check the password against what it stores.
    auto cred = n->auth_user("u");
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->iterations, 15000u);
    EXPECT_EQ(cred->salt.size(), 16u);
    // Deriving again with the stored salt and iteration count gives the same credential only for
    // the same password, so equality ties the verifier to kPassword.
    EXPECT_EQ(ScramCredential::derive(kPassword, cred->salt, cred->iterations), *cred);
  }
  for (std::size_t i = 0; i < ring.size(); ++i) {
    EXPECT_EQ(files_holding(ring.member(i).dir.path, kPassword), std::vector<fs::path>{});
  }

  // ALTER USER replaces the verifier everywhere, again without the password.
  EXPECT_EQ(exec_text(ring.node(1), "ALTER USER u PASSWORD 'An0ther!'"), "ok");
  const std::string altered = stored_credential(ring.node(1), "u");
  // Also keeps the loop below from passing on an ALTER that changed nothing.
  EXPECT_NE(altered, verifier);
  for (node::Node* n : ring.live()) {
    EXPECT_EQ(stored_credential(*n, "u"), altered);
    EXPECT_EQ(ScramCredential::derive("An0ther!", n->auth_user("u")->salt, 15000),
              *n->auth_user("u"));
  }
  for (std::size_t i = 0; i < ring.size(); ++i) {
    EXPECT_TRUE(files_holding(ring.member(i).dir.path, "An0ther!").empty());
  }
}

TEST(UserBridges, ExistingAndMissingUsersKeepTheirStandaloneAnswers) {
  Ring ring(3, 3);
  node::Node& a = ring.node(0);
  ASSERT_EQ(exec_text(a, "CREATE USER u PASSWORD 'one'"), "ok");
  // Kept as the reference: a rewritten user would get a new salt and so a different text, even for
  // the same password.
  const std::string first = stored_credential(a, "u");
  struct Case {
    std::string sql;
    std::string want;
  };
  // The second case answers ok without changing anything, which only the comparison after the loop
  // can show.
  const std::vector<Case> cases = {
      {"CREATE USER u PASSWORD 'two'", "error: constraint violation: user \"u\" already exists"},
      {"CREATE USER IF NOT EXISTS u PASSWORD 'two'", "ok"},
      {"ALTER USER ghost PASSWORD 'two'",
       "error: constraint violation: user \"ghost\" does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_text(a, c.sql), c.want) << c.sql;
  // The existing user keeps its password, and no member learnt of the ghost.
  for (node::Node* n : ring.live()) {
    EXPECT_EQ(stored_credential(*n, "u"), first);
    EXPECT_FALSE(n->auth_user("ghost"));
  }
}

// Statements run on the first member and the questions go to the third, so each positive answer
// shows that the change travelled.
TEST(UserBridges, GrantsAndExternalUsersHoldOnEveryMember) {
  Ring ring(3, 3);
  node::Node& a = ring.node(0);
  node::Node& c = ring.node(2);
  // The order matters: the user and the role must exist before the grants that name them.
  for (const char* sql : {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE USER u PASSWORD 'pw'",
                          "CREATE USER \"alice@REALM\" GSSAPI", "CREATE ROLE pub",
                          "GRANT PUBLISH ON TOPIC 'a/#' TO pub", "GRANT ROLE pub TO u"}) {
    ASSERT_EQ(exec_text(a, sql), "ok") << sql;
  }
  // Asked before the grant as well, so that the yes below can only come from it.
  EXPECT_FALSE(c.has_privilege("u", Privilege::Select, Object::table("t")));
  ASSERT_EQ(exec_text(a, "GRANT SELECT ON t TO u"), "ok");
  EXPECT_TRUE(c.has_privilege("u", Privilege::Select, Object::table("t")));
  EXPECT_FALSE(c.has_privilege("u", Privilege::Delete, Object::table("t")));
  // The topic was granted to pub, not to u, so this filter is reached through the role membership.
  EXPECT_EQ(c.mqtt_topic_filters("u", Privilege::Publish), std::vector<std::string>{"a/#"});
  EXPECT_EQ(c.mqtt_topic_filters("u", Privilege::Subscribe), std::vector<std::string>{});
  EXPECT_EQ(c.mqtt_topic_filters("nobody", Privilege::Publish), std::vector<std::string>{});
  // A GSSAPI user has no password to check, and is the role its principal logs in as.
  EXPECT_FALSE(c.auth_user("alice@REALM"));
  EXPECT_EQ(c.external_user_role("alice@REALM"), "alice@REALM");
  EXPECT_EQ(c.external_user_role("u"), std::nullopt);
  EXPECT_FALSE(c.auth_user("nobody"));

  // A poisoned local lock answers every question in the negative.
  node::testing::poison(c.db());
  // The first three questions had positive answers or a filter above, so the negatives here come
  // from the lock and not from missing data. Poisoning comes last because c answers nothing useful
  // afterwards.
  EXPECT_FALSE(c.auth_user("u"));
  EXPECT_FALSE(c.has_privilege("u", Privilege::Select, Object::table("t")));
  EXPECT_EQ(c.external_user_role("alice@REALM"), std::nullopt);
  EXPECT_TRUE(c.mqtt_topic_filters("u", Privilege::Publish).empty());
}

TEST(UserBridges, RenderedVerifierTextsReadBackAndNeverRepeat) {
  // A plain word, a name with a space, a keyword and a name holding a quote: the last three read
  // back correctly only if the identifier is quoted.
  for (const std::string name : {"u", "odd name", "select", "we\"ird"}) {
    auto one = node::Node::render_user_verifier_ddl(name, kPassword);
    auto two = node::Node::render_user_verifier_ddl(name, kPassword);
    ASSERT_TRUE(one && two);
    // Same name and password, yet different texts, because the salt is drawn anew for each call.
    EXPECT_NE(*one, *two);
    EXPECT_EQ(one->find(kPassword), std::string::npos);
    auto parsed = kvoril_sql::parser::parse(*one);
    ASSERT_TRUE(parsed) << *one;
    const auto* create = parsed->get_if<kvoril_sql::ast::CreateUser>();
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->name, name);
    // The statement must parse into the verifier field and leave the password field empty.
    EXPECT_FALSE(create->password);
    ASSERT_TRUE(create->verifier);
    auto cred = ScramCredential::decode(*create->verifier);
    ASSERT_TRUE(cred);
    EXPECT_EQ(ScramCredential::derive(kPassword, cred->salt, 15000), *cred);
    // Compares the decoded salts, so the difference between the texts is traced to the salt
    // itself.
    EXPECT_NE(ScramCredential::decode(
                  *kvoril_sql::parser::parse(*two)->get_if<kvoril_sql::ast::CreateUser>()->verifier)
                  ->salt,
              cred->salt);
  }
  // No random bytes, no verifier.
  kvoril_auth::crypto::ScopedRandomSource broken(
      [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected("no entropy");
      });
  // The failing random source stays in place until the end of the test, so this check has to come
  // after those that need real salts.
  EXPECT_FALSE(node::Node::render_user_verifier_ddl("u", kPassword));
}

// Registers two handlers on the receiving member and checks that only the first is called.
TEST(MqttBridges, PayloadsReachTheFirstHandlerOfThePeer) {
  Ring ring(2, 2, 2);
  std::vector<node::Node::Bytes> first, second;
  ring.node(1).set_mqtt_handler([&](node::Node::Bytes b) { first.push_back(std::move(b)); });
  ring.node(1).set_mqtt_handler([&](node::Node::Bytes b) { second.push_back(std::move(b)); });
  EXPECT_TRUE(ring.node(0).mqtt_send(ring.member(1).addr, {1, 2, 3}));
  // An empty payload is a message too: it reaches the handler and shows up as the second, empty
  // entry in first.
  EXPECT_TRUE(ring.node(0).mqtt_send(ring.member(1).addr, {}));
  // Checked right after the sends with no waiting, so it relies on the peer running its handler
  // before it acknowledges.
  EXPECT_EQ(first, (std::vector<node::Node::Bytes>{{1, 2, 3}, {}}));
  EXPECT_TRUE(second.empty());
  // A member without a handler acknowledges and drops the payload.
  EXPECT_TRUE(ring.node(1).mqtt_send(ring.member(0).addr, {9}));
}

TEST(MqttBridges, APeerThatDoesNotAnswerCostsAboutTheTimeLimit) {
  Ring ring(1, 1, 1);
  kvoril_net::testing::Listener silent;  // accepts connections, never answers
  const std::string silent_addr = "127.0.0.1:" + std::to_string(silent.port);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring.node(0).mqtt_send(silent_addr, {1}));
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit in mqtt_send is 500 ms. The lower bound shows that the call really waited instead of
  // failing at once, and the upper one leaves a second of slack for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // Nobody listening at all: refused at once.
  std::string gone;
  {
    // Lives only inside this block: it supplies a port number that was just in use, and is gone
    // before the send below.
    kvoril_net::testing::Listener closed;
    gone = "127.0.0.1:" + std::to_string(closed.port);
  }
  EXPECT_FALSE(ring.node(0).mqtt_send(gone, {1}));
}

}  // namespace
}  // namespace kvoril_cluster::exec
