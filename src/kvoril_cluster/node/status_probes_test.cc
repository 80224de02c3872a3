#include "kvoril_cluster/node/status_probes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/thread.h"

namespace kvoril_cluster::node {
namespace {

using std::chrono::seconds;

// Probes that hold their answers until released: the epoch of an answer is the number of the
// probe of that address, so an answer shows which probe gave it.
class HeldProbes {
 public:
  StatusProbes::Answer probe(const std::string& address) {
    std::unique_lock lock(mu_);
    const std::uint64_t nth = ++calls_[address];
    changed_.notify_all();
    changed_.wait_for(lock, seconds(10), [&] { return released_; });
    if (address == "stops") throw base::ThreadStop("probe failed");
    if (address == "silent") return std::nullopt;
    return internode::Response::NodeStatus{.epoch = nth, .members = {address}};
  }
  // Whether `n` probes in all started within 10 s.
  bool await_started(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(10), [&] { return started() >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  std::map<std::string, std::uint64_t> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::size_t started() const {
    std::size_t n = 0;
    for (const auto& [address, count] : calls_) n += count;
    return n;
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::uint64_t> calls_;
  bool released_ = false;
};

bool await_waiting(StatusProbes& probes, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + seconds(10);
  while (probes.calls_waiting() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::uint64_t epoch_of(const StatusProbes::Answer& a) { return a ? a->epoch : 0; }

// One call asks its peers all at once; calls made meanwhile join those probes rather than start
// their own, and each gets every answer in its own order. Once landed, a probe is not reused.
TEST(StatusProbes, AskEveryPeerAtOnceAndShareProbesUnderWay) {
  HeldProbes held;
  StatusProbes probes([&](const std::string& a) { return held.probe(a); });
  std::vector<StatusProbes::Answer> first, second, third;
  std::thread one([&] { first = probes.ask({"a", "b", "silent"}); });
  // Held, one after another would never start the second probe.
  ASSERT_TRUE(held.await_started(3));
  std::thread two([&] { second = probes.ask({"silent", "a"}); });
  std::thread three([&] { third = probes.ask({"b"}); });
  ASSERT_TRUE(await_waiting(probes, 2));
  held.release();
  one.join();
  two.join();
  three.join();

  EXPECT_EQ(held.calls(), (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 1}, {"silent", 1}}));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(epoch_of(first[0]), 1u);
  EXPECT_EQ(first[0]->members, std::vector<std::string>{"a"});
  EXPECT_EQ(first[1]->members, std::vector<std::string>{"b"});
  EXPECT_FALSE(first[2].has_value());
  ASSERT_EQ(second.size(), 2u);
  EXPECT_FALSE(second[0].has_value());
  EXPECT_EQ(second[1], first[0]);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0], first[1]);
  EXPECT_EQ(probes.calls_waiting(), 0u);

  const auto later = probes.ask({"a", "a"});
  EXPECT_EQ(held.calls().at("a"), 2u);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(epoch_of(later[0]), 2u);
  EXPECT_EQ(later[1], later[0]);
}

// A probe that stops still lands: the call that started it stops, the calls that joined it get
// no answer, and the next call probes afresh.
TEST(StatusProbes, AStoppedProbeLandsEmptyForTheCallsThatJoinedIt) {
  HeldProbes held;
  StatusProbes probes([&](const std::string& a) { return held.probe(a); });
  std::optional<std::string> stop;
  std::thread owner([&] {
    try {
      (void)probes.ask({"stops"});
    } catch (const base::ThreadStop& e) {
      stop = e.what();
    }
  });
  ASSERT_TRUE(held.await_started(1));
  std::vector<StatusProbes::Answer> joined;
  std::thread joiner([&] { joined = probes.ask({"stops"}); });
  ASSERT_TRUE(await_waiting(probes, 1));
  held.release();
  owner.join();
  joiner.join();
  EXPECT_EQ(stop, "probe failed");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_FALSE(joined[0].has_value());
  EXPECT_THROW((void)probes.ask({"stops"}), base::ThreadStop);
  EXPECT_EQ(held.calls().at("stops"), 2u);
}

}  // namespace
}  // namespace kvoril_cluster::node
