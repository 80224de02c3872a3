/*
 * Checks the trie against hand-written expectations and against a plain model that tests each
 * subscription in turn with `matches`. Both results are reduced to a map by client, so they
 * compare without regard to delivery order. A fixed table covers the known edge cases, and a
 * seeded generator adds random filters and topics. The remaining tests pin down what the model
 * does not look at, such as replacement in place and the pruning of empty nodes.
 */
#include "kvoril_server/mqtt/trie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>

#include "kvoril_mqtt/topic.h"

namespace kvoril_server::mqtt {
namespace {

// A subscription as the model sees it: plain strings, with no sharing and no tree.
struct Sub {
  std::string client;
  std::string filter;
  SubOpts opts;
  std::optional<std::uint32_t> id;
};

using Summary = std::map<std::string, std::tuple<int, bool, std::vector<std::uint32_t>>>;

Summary summarise(const std::vector<Delivery>& ds) {
  Summary out;
  for (const Delivery& d : ds) {
    auto ids = d.sub_ids;
    // Identifiers come out of the trie in match order and out of the model in list order, so both
    // sides sort them.
    std::sort(ids.begin(), ids.end());
    // The map would silently merge a repeated client, so a second delivery has to be caught here.
    EXPECT_FALSE(out.contains(*d.client)) << "client twice: " << *d.client;
    out[*d.client] = {d.qos, d.rap, ids};
  }
  return out;
}

// The same answer computed from `matches` over every subscription.
Summary model(const std::vector<Sub>& subs, std::string_view topic,
              std::optional<std::string_view> publisher) {
  Summary out;
  for (const Sub& s : subs) {
    if (!kvoril_mqtt::topic::matches(s.filter, topic)) continue;
    if (s.opts.no_local && publisher && *publisher == s.client) continue;
    // Starts from the lowest values, so folding in the first match simply yields that entry's own
    // options.
    auto [it, fresh] = out.try_emplace(s.client, 0, false, std::vector<std::uint32_t>{});
    auto& [qos, rap, ids] = it->second;
    qos = std::max<int>(qos, s.opts.qos);
    rap = rap || s.opts.rap;
    if (s.id) ids.push_back(*s.id);
    std::sort(ids.begin(), ids.end());
  }
  return out;
}

Trie build(const std::vector<Sub>& subs) {
  Trie t;
  // Return values are ignored; a repeated client and filter pair would replace the earlier entry
  // and leave `count` below the list's size.
  for (const Sub& s : subs) t.subscribe(client_id(s.client), s.filter, s.opts, s.id);
  return t;
}

TEST(Trie, OverlappingFiltersFoldIntoOneDeliveryPerClient) {
  Trie t;
  auto c = client_id("c");
  EXPECT_FALSE(t.subscribe(c, "a/#", SubOpts{1, false, false, 0}, 7));
  EXPECT_FALSE(t.subscribe(c, "a/+", SubOpts{2, false, true, 0}, 9));
  auto ab = t.route("a/b", std::nullopt);
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_EQ(ab[0].qos, 2);
  EXPECT_TRUE(ab[0].rap);
  // The order is part of the check: the "#" entry at node "a" is collected before the search goes
  // down to "+", so 7 precedes 9.
  EXPECT_EQ(ab[0].sub_ids, (std::vector<std::uint32_t>{7, 9}));
  // "a/+" covers exactly two levels, so only "a/#" matches here and the stronger options of the
  // other filter must not leak in.
  auto abc = t.route("a/b/c", std::nullopt);
  ASSERT_EQ(abc.size(), 1u);
  EXPECT_EQ(abc[0].qos, 1);
  EXPECT_FALSE(abc[0].rap);
  EXPECT_EQ(abc[0].sub_ids, (std::vector<std::uint32_t>{7}));
}

TEST(Trie, RoutesAsTheMatchModelOverATable) {
  // Overlaps are deliberate: "n" holds "a/b" with no-local and "a/#" without it, so on its own
  // publish to "a/b" it still gets QoS 0 with identifier 9.
  std::vector<Sub> subs = {
      {"h", "#", {0, false, false, 0}, 1},      {"p", "+", {1, false, false, 0}, {}},
      {"pp", "+/+", {2, false, false, 0}, 3},   {"a", "a/#", {1, false, false, 0}, 4},
      {"a", "a/+/c", {2, false, true, 0}, 5},   {"e", "a//c", {0, false, false, 0}, {}},
      {"s", "$SYS/#", {0, false, false, 0}, 6}, {"x", "+/x", {1, false, false, 0}, {}},
      {"n", "a/b", {1, true, false, 0}, 8},     {"n", "a/#", {0, false, false, 0}, 9},
      {"l", "a/b", {2, true, false, 0}, {}},    {"u", "/", {0, false, false, 0}, {}},
      {"h", "a/b", {2, false, false, 0}, 10},   {"ds", "$SYS/broker/+", {1, false, false, 0}, 2},
  };
  Trie t = build(subs);
  // Holds because no client and filter pair appears twice in the table.
  EXPECT_EQ(t.count, subs.size());
  // The second value is the publisher, where there is one. The empty topic still has one empty
  // level, so "#" and "+" match it, while "/" has two and also reaches "+/+".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a", {}},
      {"a/b", {}},
      {"a/b", "n"},
      {"a/b", "l"},
      {"a/b/c", {}},
      {"a//c", {}},
      {"/", {}},
      {"", {}},
      {"$SYS/x", {}},
      {"q/x", {}},
      {"$SYS/broker/v", {}},
      {"$other", {}},
      {"b", "h"},
      {"a/b/c/d", {}},
      {"x/y/z", {}},
  };
  for (const auto& [topic, publisher] : cases) {
    std::optional<std::string_view> pub;
    if (publisher) pub = *publisher;
    EXPECT_EQ(summarise(t.route(topic, pub)), model(subs, topic, pub))
        << "topic '" << topic << "' publisher " << publisher.value_or("-");
  }
}

// At the root, "#" and "+/x" are passed over for "$SYS/x". Below the literal "$SYS" node the rule
// no longer applies, so its "#" matches.
TEST(Trie, DollarTopicsAreReachedOnlyThroughALiteralFirstLevel) {
  Trie t;
  t.subscribe(client_id("all"), "#", {}, {});
  t.subscribe(client_id("plus"), "+/x", {}, {});
  t.subscribe(client_id("sys"), "$SYS/#", {}, {});
  auto ds = t.route("$SYS/x", std::nullopt);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(*ds[0].client, "sys");
  // The same "#" and "+/x" both match an ordinary topic, which shows the first result came from
  // the "$" alone.
  EXPECT_EQ(t.route("y/x", std::nullopt).size(), 2u);
}

TEST(Trie, NoLocalSkipsOnlyThePublishersOwnEntries) {
  Trie t;
  auto me = client_id("me");
  t.subscribe(me, "t/+", SubOpts{1, true, false, 0}, 1);
  EXPECT_TRUE(t.route("t/a", "me").empty());
  EXPECT_EQ(t.route("t/a", std::nullopt).size(), 1u);  // no publisher: nothing is skipped
  EXPECT_EQ(t.route("t/a", "other").size(), 1u);
  // A second filter of the same client that also covers "t/a", this time without no-local.
  t.subscribe(me, "t/#", SubOpts{0, false, false, 0}, 2);
  auto ds = t.route("t/a", "me");
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].qos, 0);  // built from the entry without no-local alone
  EXPECT_EQ(ds[0].sub_ids, (std::vector<std::uint32_t>{2}));
}

TEST(Trie, ResubscribingReplacesInPlaceAndDropsTheOldIdentifier) {
  Trie t;
  auto a = client_id("a");
  auto b = client_id("b");
  t.subscribe(a, "x", SubOpts{0, false, false, 0}, 3);
  t.subscribe(b, "x", SubOpts{0, false, false, 0}, {});
  // Passing no identifier must clear the old 3, not keep it.
  EXPECT_TRUE(t.subscribe(a, "x", SubOpts{2, false, false, 0}, std::nullopt));
  EXPECT_EQ(t.count, 2u);
  auto ds = t.route("x", std::nullopt);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(*ds[0].client, "a");  // kept its position
  EXPECT_EQ(ds[0].qos, 2);
  EXPECT_TRUE(ds[0].sub_ids.empty());
}

TEST(Trie, UnsubscribeAndPurgeRemoveEmptyNodes) {
  Trie t;
  auto a = client_id("a");
  auto b = client_id("b");
  t.subscribe(a, "a/b/c", {}, {});
  // The node for "a/b" exists on the path to "a/b/c" but holds no entry of its own, so nothing is
  // removed and the path stays.
  EXPECT_FALSE(t.unsubscribe("a", "a/b"));
  EXPECT_FALSE(t.unsubscribe("b", "a/b/c"));
  EXPECT_EQ(t.count, 1u);
  EXPECT_TRUE(t.unsubscribe("a", "a/b/c"));
  EXPECT_EQ(t.count, 0u);
  // Removing the only entry clears "c", then "b", then "a", leaving a bare root.
  EXPECT_TRUE(t.root.empty());

  t.subscribe(a, "#", {}, {});
  t.subscribe(a, "p/+/q", {}, {});
  t.subscribe(a, "p/#", {}, {});
  t.subscribe(b, "p/#", {}, {});
  t.subscribe(a, "z/+", {}, {});
  EXPECT_TRUE(t.unsubscribe("a", "z/+"));
  // Taking out "z/+" empties the "+" node, then "z" itself, while the other filters stay.
  EXPECT_FALSE(t.root.children.contains("z"));
  // Drops "#", "p/+/q" and the client's share of "p/#". Only the entry of "b" is left, and it
  // keeps node "p" alive.
  purge_rec(t.root, "a", t.count);
  EXPECT_EQ(t.count, 1u);
  EXPECT_TRUE(t.root.hash_subs.empty());
  ASSERT_TRUE(t.root.children.contains("p"));
  EXPECT_EQ(t.root.children.at("p")->plus, nullptr);
  // With "p/+/q" gone, the topic is reached through "p/#" alone.
  auto ds = t.route("p/x/q", std::nullopt);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(*ds[0].client, "b");
  purge_rec(t.root, "b", t.count);
  EXPECT_TRUE(t.root.empty());
}

TEST(Trie, RandomSubscriptionsAgreeWithTheModel) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(12345);
  // Order matters: the first three are plain levels, and topics draw from those alone with
  // `pick(3)`.
  const std::vector<std::string> levels = {"a", "b", "", "+", "#", "$SYS"};
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<Sub> subs;
    Trie t;
    for (int i = 0; i < 40; ++i) {
      std::string filter;
      std::size_t depth = 1 + pick(4);
      for (std::size_t d = 0; d < depth; ++d) {
        std::string level = levels[pick(levels.size())];
        // Keeps the filter well formed, with "#" only at the end and "$SYS" only at the start.
        if (level == "#" && d + 1 < depth) level = "+";
        if (level == "$SYS" && d > 0) level = "a";
        if (d > 0) filter += "/";
        filter += level;
        if (level == "#") break;
      }
      // Six clients and short filters make repeated pairs likely, which exercises replacement.
      // Identifiers use `i + 1`, so no two subscriptions in a round share one.
      Sub s{"c" + std::to_string(pick(6)), filter,
            SubOpts{static_cast<std::uint8_t>(pick(3)), pick(4) == 0, pick(2) == 0, 0},
            pick(2) == 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(i + 1))
                         : std::nullopt};
      bool replaced = t.subscribe(client_id(s.client), s.filter, s.opts, s.id);
      auto same = std::find_if(subs.begin(), subs.end(), [&](const Sub& o) {
        return o.client == s.client && o.filter == s.filter;
      });
      // The list is searched before it is updated, so it says independently whether this pair was
      // already present.
      EXPECT_EQ(replaced, same != subs.end());
      if (same != subs.end()) {
        *same = s;
      } else {
        subs.push_back(s);
      }
    }
    EXPECT_EQ(t.count, subs.size());
    for (int q = 0; q < 30; ++q) {
      std::string topic;
      std::size_t depth = 1 + pick(4);
      for (std::size_t d = 0; d < depth; ++d) {
        std::string level = levels[pick(3)];
        // One topic in five starts with "$SYS", so the rule for "$" topics is exercised in random
        // rounds too.
        if (d == 0 && pick(5) == 0) level = "$SYS";
        if (d > 0) topic += "/";
        topic += level;
      }
      std::optional<std::string> publisher;
      if (pick(2) == 0) publisher = "c" + std::to_string(pick(6));
      std::optional<std::string_view> pub;
      if (publisher) pub = *publisher;
      ASSERT_EQ(summarise(t.route(topic, pub)), model(subs, topic, pub)) << topic;
    }
  }
}

}  // namespace
}  // namespace kvoril_server::mqtt
