/*
 * Runs run_seed_contact and send_repair_trigger against scripted FakePeer instances and checks the
 * requests sent, the lines logged and the number of pauses. Each Contact builds a SeedContact
 * whose epoch, sleep and log callbacks work on the Contact's own fields, so a test sets up peers,
 * calls run and then reads those fields. The sleep returns at once, which keeps even the longest
 * run free of real waiting.
 */
#include "kvoril_cluster/services/seed_contact.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cluster/fake_peer.h"

namespace kvoril_cluster::services {
namespace {

using internode::Request;
using internode::Response;
using testing::FakePeer;

// Serves as both id and address of this node, so a status listing that contains it says the peer
// already knows the node.
const std::string kSelf = "127.0.0.1:7999";

std::vector<std::uint8_t> opcodes(const FakePeer& peer) {
  std::vector<std::uint8_t> out;
  for (const Request& r : peer.received()) out.push_back(r.opcode());
  return out;
}

// A seed contact over a real pool, with a sleep that only counts.
struct Contact {
  // Declared before `c`, which keeps a raw pointer to it: members are destroyed in reverse order,
  // so the pool outlives its user.
  internode::Pool pool{
      std::make_shared<const transport::Authenticator>(transport::Authenticator::none())};
  std::vector<std::string> lines;
  int sleeps = 0;
  std::uint64_t epoch = 0;
  SeedContact c;

  explicit Contact(std::vector<std::string> peers) {
    c.self_id = kSelf;
    c.self_addr = kSelf;
    c.replication_factor = 3;
    c.members.emplace_back(kSelf, kSelf);
    for (const auto& p : peers) c.members.emplace_back(p, p);
    // The callbacks capture `this`, so a Contact must stay where it was constructed; a copy would
    // still read and write the first object's fields.
    c.epoch = [this] { return epoch; };
    c.pool = &pool;
    c.sleep = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(2000));
      ++sleeps;
      // True lets the run go on; the `stopping` case below returns false to end it.
      return true;
    };
    c.log = [this](const std::string& l) { lines.push_back(l); };
  }
  void run() { run_seed_contact(c); }
};

Response status_listing(std::vector<std::string> members) {
  return Response::NodeStatus{1, std::move(members), 0, 0};
}

TEST(SeedContact, APeerThatListsThisNodeEndsItWithoutAJoin) {
  FakePeer peer;
  peer.on(Request::Status::kOp, FakePeer::Action::reply(status_listing({peer.address(), kSelf})));
  Contact contact({peer.address()});
  contact.run();
  EXPECT_EQ(opcodes(peer), (std::vector<std::uint8_t>{Request::Status::kOp}));
  // One pause even though the first peer answers: a round sleeps before it sends anything.
  EXPECT_EQ(contact.sleeps, 1);
  EXPECT_TRUE(contact.lines.empty());
}

TEST(SeedContact, AnAckAdmitsAfterSkippingAnUnreachablePeer) {
  FakePeer gone;
  // The address is taken while the peer still runs; after stop() it is an address that nobody
  // answers on.
  const std::string unreachable = gone.address();
  gone.stop();
  FakePeer peer;
  peer.on(Request::Status::kOp, FakePeer::Action::reply(status_listing({peer.address()})));
  peer.on(Request::Join::kOp, FakePeer::Action::reply(Response::Ack{}));
  Contact contact({unreachable, peer.address()});
  contact.run();
  // Both peers are tried within one round, so the unreachable one costs no second pause.
  EXPECT_EQ(contact.sleeps, 1);
  EXPECT_EQ(contact.lines, (std::vector<std::string>{"kvoril: announced to " + peer.address() +
                                                     "; admitted to the cluster"}));
  const auto got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  // got[0] is the Status request, so the Join must be the second one.
  const auto* join = std::get_if<Request::Join>(&got[1].kind);
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->node_id, kSelf);
  EXPECT_EQ(join->address, kSelf);
  EXPECT_EQ(join->replication_factor, 3u);
}

TEST(SeedContact, ARefusalIsLoggedOnceAndOtherPeersAreNotTried) {
  const std::string refusal = "replication-factor mismatch: joiner has 3, cluster has 2";
  FakePeer first;
  first.on(Request::Status::kOp, FakePeer::Action::reply(status_listing({first.address()})));
  first.on(Request::Join::kOp, FakePeer::Action::reply(Response::Err{refusal}));
  FakePeer second;
  Contact contact({first.address(), second.address()});
  contact.run();
  EXPECT_EQ(contact.lines, (std::vector<std::string>{"kvoril: announce rejected by " +
                                                     first.address() + ": " + refusal}));
  EXPECT_EQ(contact.sleeps, 1);
  // A refusal ends the whole run, whereas an unreachable peer only moves it on to the next one.
  EXPECT_TRUE(second.received().empty());
}

TEST(SeedContact, FifteenRoundsWithoutAnAnswerEndSilently) {
  FakePeer peer;  // answers Status as a member that does not know it, and Join likewise
  peer.on(Request::Join::kOp, FakePeer::Action::reply(Response::Pong{}));
  peer.on(Request::Status::kOp, FakePeer::Action::reply(status_listing({peer.address()})));
  Contact contact({peer.address()});
  contact.run();
  EXPECT_EQ(contact.sleeps, kSeedContactCycles);
  EXPECT_TRUE(contact.lines.empty());
  // Each round sends one Status and one Join, so 15 rounds make 30 requests. The Pong is neither
  // an Ack nor an Err, so it neither admits nor refuses.
  EXPECT_EQ(peer.received().size(), 2u * kSeedContactCycles);
}

TEST(SeedContact, NothingToAnnounce) {
  FakePeer peer;
  {
    Contact joined({peer.address()});
    joined.epoch = 4;  // already a member
    joined.run();
    EXPECT_EQ(joined.sleeps, 0);
  }
  {
    Contact alone({});  // the member list holds only this node
    alone.run();
    EXPECT_EQ(alone.sleeps, 0);
  }
  {
    // Admitted by another path while waiting: the round stops before any request.
    Contact later({peer.address()});
    later.c.sleep = [&](std::chrono::milliseconds) {
      // The epoch changes during the pause, so an empty request list shows that it is read again
      // after sleeping and not only at the start.
      later.epoch = 2;
      return true;
    };
    later.run();
  }
  {
    Contact stopping({peer.address()});
    stopping.c.sleep = [](std::chrono::milliseconds) { return false; };
    stopping.run();
  }
  // The blocks share this peer, so one check at the end covers them together.
  EXPECT_TRUE(peer.received().empty());
}

TEST(RepairTrigger, SendsRepairAndIgnoresTheAnswer) {
  FakePeer peer;
  peer.on(Request::Repair::kOp, FakePeer::Action::reply(Response::Err{"repair already running"}));
  internode::Pool pool(
      std::make_shared<const transport::Authenticator>(transport::Authenticator::none()));
  send_repair_trigger(pool, peer.address());
  EXPECT_EQ(opcodes(peer), (std::vector<std::uint8_t>{Request::Repair::kOp}));
  FakePeer gone;
  const std::string unreachable = gone.address();
  gone.stop();
  send_repair_trigger(pool, unreachable);  // a failure is dropped as well
}

}  // namespace
}  // namespace kvoril_cluster::services
