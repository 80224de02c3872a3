/*
 * Turns the JSON body of a cluster status reply into a plain-text report: a verdict line, a
 * summary, a peer table and a list of points needing attention. Fields are read with fallbacks,
 * reachability is counted against the quorum size, findings are collected as advice, and the
 * verdict is then chosen from those counts and findings. A body that doesn't have the shape of a
 * status document goes through the HTTP body formatter instead. Rendering only writes the finished
 * string to stdout.
 */
#include "kvorilsh/cluster.h"

#include <cstdio>
#include <vector>

#include "base/json.h"
#include "kvorilsh/http.h"

namespace kvorilsh::cluster {
namespace {

using base::json::Value;

// Unknown covers a peer whose entry has no boolean reachable field. It counts neither as up nor as
// down, so it can't raise the quorum alarm by itself.
enum class Reach { Yes, No, Unknown };

struct Peer {
  std::string id = "?";
  std::string addr;
  bool in_ring = false;
  bool in_config = false;
  Reach reachable = Reach::Unknown;
  std::optional<std::uint64_t> lag_ms;
  std::uint64_t hints_pending = 0;
  std::optional<std::int64_t> clock_offset_ms;
};

// Past this the members' clocks want attention; past 500 ms to most peers a member stops taking
// writes.
constexpr std::int64_t kClockAttentionMs = 100;

// A missing key and a value of another type both give the default, so neither stops the report.
bool bool_or(const Value& obj, std::string_view key, bool def) {
  const Value* v = obj.find(key);
  if (!v) return def;
  return v->as_bool().value_or(def);
}

std::optional<std::uint64_t> u64_of(const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  if (!v) return std::nullopt;
  return v->as_u64();
}

std::size_t array_size(const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  if (!v || !v->as_array()) return 0;
  return v->as_array()->size();
}

// A null obj yields an empty list, which lets the caller pass an absent discrepancies object
// straight through. Elements that aren't strings are skipped.
std::vector<std::string> strings_of(const Value* obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj) return out;
  const Value* v = obj->find(key);
  if (!v || !v->as_array()) return out;
  for (const Value& e : *v->as_array())
    if (const std::string* s = e.as_string()) out.push_back(*s);
  return out;
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // isn't expanded again and the loop ends.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The host part of a member's internode address, as `-H` takes it: the port there is another
// listener's. An id with no address of its own stands for the host.
std::string host_of(std::string_view addr) {
  // A bracketed IPv6 address keeps its brackets and loses the port: [::1]:7100 gives [::1].
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find(']');
    return std::string(close == std::string_view::npos ? addr : addr.substr(0, close + 1));
  }
  const std::size_t colon = addr.rfind(':');
  // More than one colon without brackets is taken as a bare IPv6 address, where cutting at the
  // last colon would drop part of it; node1:7100 has just one and gives node1.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

// Units are truncated, not rounded: 59999 gives 59s and 125000 gives 2m5s.
std::string fmt_ms(std::optional<std::uint64_t> ms) {
  if (!ms) return "n/a";
  std::uint64_t n = *ms;
  if (n < 1000) return std::to_string(n) + "ms";
  if (n < 60000) return std::to_string(n / 1000) + "s";
  return std::to_string(n / 60000) + "m" + std::to_string((n % 60000) / 1000) + "s";
}

std::string report_text(std::string_view body) {
  auto parsed = base::json::parse(body);
  // The report needs a non-empty object with a boolean clustered field; anything else, such as
  // plain text, is left to body_text.
  if (!parsed || !parsed->as_object() || parsed->as_object()->empty()) return http::body_text(body);
  const Value& doc = *parsed;
  const Value* clustered = doc.find("clustered");
  if (!clustered || !clustered->is_bool()) return http::body_text(body);
  if (!*clustered->as_bool())
    return "Cluster: STANDALONE — single node, no replication.\n"
           "  Set `[cluster].seeds` in the config to form a cluster.\n";

  std::string node_id = "?";
  if (const Value* v = doc.find("node_id"); v && v->as_string()) node_id = *v->as_string();
  std::uint64_t epoch = u64_of(doc, "epoch").value_or(0);
  std::uint64_t rf = u64_of(doc, "replication_factor").value_or(0);
  bool self_in_ring = bool_or(doc, "self_in_ring", false);
  // A member out of the ring after its own drain was removed, not half-joined.
  const std::optional<std::uint64_t> removed_at =
      self_in_ring ? std::nullopt : u64_of(doc, "removed_at_epoch");
  bool resharding = bool_or(doc, "resharding", false);
  const bool resyncing = bool_or(doc, "resyncing", false);
  std::string resync_detail = "resyncing";
  if (const Value* v = doc.find("resync_progress"); resyncing && v) {
    // The range test comes before the cast because converting a NaN or a huge double to int is
    // undefined. NaN fails the comparisons; 0.426 becomes 42.6 + 0.5 and prints as 43%.
    if (auto p = v->as_f64(); p && *p >= 0 && *p <= 1) {
      resync_detail +=
          " (" + std::to_string(static_cast<int>(*p * 100 + 0.5)) + "% of its peers' data so far)";
    }
  }
  std::uint64_t c = array_size(doc, "configured");
  std::uint64_t m = array_size(doc, "members");
  std::vector<Peer> peers;
  if (const Value* v = doc.find("peers"); v && v->as_array()) {
    for (const Value& e : *v->as_array()) {
      Peer p;
      if (e.as_object()) {
        if (const Value* id = e.find("id"); id && id->as_string()) p.id = *id->as_string();
        if (const Value* a = e.find("addr"); a && a->as_string()) p.addr = *a->as_string();
        p.in_ring = bool_or(e, "in_ring", false);
        p.in_config = bool_or(e, "in_config", false);
        if (const Value* r = e.find("reachable"); r && r->is_bool()) p.reachable = *r->as_bool() ? Reach::Yes : Reach::No;
        p.lag_ms = u64_of(e, "lag_ms");
        p.hints_pending = u64_of(e, "hints_pending").value_or(0);
        if (const Value* o = e.find("clock_offset_ms")) p.clock_offset_ms = o->as_i64();
      }
      // An entry that isn't an object still takes a row, with id ? and both flags false, so it
      // adds to neither the reachable nor the down count.
      peers.push_back(std::move(p));
    }
  }
  const Value* disc = doc.find("discrepancies");
  if (disc && !disc->as_object()) disc = nullptr;
  auto disagreement = strings_of(disc, "membership_disagreement");
  auto not_in_ring = strings_of(disc, "configured_not_in_ring");
  auto not_configured = strings_of(disc, "ring_not_configured");

  // A key's quorum is counted over its own replicas, not over the whole ring: with more than
  // RF - Q members down, some key may have lost its quorum.
  const std::uint64_t n = rf > 0 && rf < m ? rf : m;
  // With RF 3 in a ring of five, n is 3 and q is 2; in a ring of two, n and q are both 2. An RF of
  // 0 or an absent one counts the whole ring.
  const std::uint64_t q = n / 2 + 1;
  std::uint64_t r = self_in_ring ? 1 : 0;
  std::uint64_t u = 0;
  for (const Peer& p : peers) {
    if (p.in_ring && p.reachable == Reach::Yes) ++r;
    if (p.in_ring && p.reachable == Reach::No) ++u;
  }
  // With RF 3 in a larger ring, one member down gives 1 + 2 > 3, false, and two give 2 + 2 > 3,
  // true. Without the n > 0 test an empty ring would report a loss, as q is then 1.
  const bool quorum_lost = n > 0 && u + q > n;

  const std::string removed_text =
      removed_at ? "removed from the ring at epoch " + std::to_string(*removed_at) +
                       ": stop this process"
                 : std::string();
  // The survivors no longer list a removed member: that is no split brain.
  if (removed_at) disagreement.clear();

  // Entries print in the order they are pushed, and a single one rules out the OK verdict, even
  // when it describes a transient state.
  std::vector<std::string> attention;
  if (removed_at)
    attention.push_back("this node (" + node_id + ") was " + removed_text);
  else if (!self_in_ring)
    attention.push_back("this node (" + node_id +
                        ") is NOT in the ring (half-join): it catches up via\n"
                        "      anti-entropy but owns no tokens, so no peer routes writes to it.\n"
                        "      -> confirm seeds + epoch agree across nodes, or re-add it:  kvorilsh cluster add-node <addr>");
  for (const Peer& p : peers) {
    if (!p.in_ring || p.reachable != Reach::No) continue;
    std::string suffix =
        p.hints_pending > 0 ? "; " + std::to_string(p.hints_pending) + " hinted write(s) buffered for it" : "";
    attention.push_back(p.id +
                        " is in the ring but not responding (process down, or internode port\n"
                        "      blocked / auth token mismatch on the upgraded node)" +
                        suffix +
                        ".\n"
                        "      -> on that host:  systemctl status kvoril ; journalctl -u kvoril -e");
  }
  for (const auto& e : disagreement) {
    std::string addr = e;
    // A listed id is swapped for that peer's address when one is known, because the result becomes
    // the -H argument of the suggested command.
    for (const Peer& p : peers)
      if (p.id == e && !p.addr.empty()) addr = p.addr;
    attention.push_back(e + " disagrees about membership (it doesn't list this node, or sees a\n"
                        "      different member count) — possible split-brain.\n"
                        "      -> run  kvorilsh -H " + host_of(addr) +
                        " cluster status  and confirm its seeds + epoch match");
  }
  for (const auto& e : not_in_ring)
    attention.push_back(replace_all("{} is a configured member but not in the ring — still joining, or never admitted.\n"
                                    "      -> if it should be live:  kvorilsh cluster add-node {}",
                                    "{}", e));
  for (const auto& e : not_configured)
    attention.push_back(replace_all("{} is in the ring but not a configured member — stale/orphaned entry.\n"
                                    "      -> add it to seeds, or decommission it:  kvorilsh cluster remove-node {}",
                                    "{}", e));
  bool clock_off = false;
  for (const Peer& p : peers) {
    if (!p.clock_offset_ms) continue;
    const std::int64_t o = *p.clock_offset_ms;
    // Testing both signs directly avoids an absolute value, which would overflow at the lowest
    // int64. Exactly 100 or -100 passes and 101 is reported. The message here and the verdict
    // reason spell out 100 ms and must change with the constant.
    if (o <= kClockAttentionMs && o >= -kClockAttentionMs) continue;
    clock_off = true;
    attention.push_back(p.id + "'s clock is " + std::to_string(o) +
                        " ms from this node's (over 100 ms; a member more than 500 ms off most\n"
                        "      of its peers refuses writes).\n"
                        "      -> keep every member's clock in step with NTP:  timedatectl ; chronyc tracking");
  }
  if (resyncing)
    attention.push_back("this node is " + resync_detail +
                        ": it lacks data its peers hold and\n"
                        "      backfills from them until its first complete repair pass ends;\n"
                        "      meanwhile its ONE reads ask a peer too.\n"
                        "      -> nothing to do; REPAIR CLUSTER runs a pass at once");
  if (resharding) attention.push_back("membership change in progress (resharding; dual-write window open) — transient.");
  if (quorum_lost)
    attention.push_back("QUORUM LOST: " + std::to_string(u) + " of " + std::to_string(m) +
                        " ring members unreachable (a key needs " + std::to_string(q) + " of its " +
                        std::to_string(n) + " replicas).\n      QUORUM reads and writes will fail "
                        "for the keys they hold until a member returns.");

  const std::string not_in_ring_reason =
      removed_at ? removed_text : std::string("this node is not admitted to the ring");
  // Returns the first cause that applies: out of the ring, unreachable members, a resync, then
  // clocks. The clock wording is used only when no membership finding or reshard competes with it;
  // the last line covers the rest, including a reshard alone.
  auto reason_of = [&]() -> std::string {
    if (!self_in_ring) return not_in_ring_reason;
    if (u > 0) return std::to_string(u) + " of " + std::to_string(m) + " ring members unreachable";
    if (resyncing) return "this node is " + resync_detail;
    if (clock_off && disagreement.empty() && not_in_ring.empty() && not_configured.empty() &&
        !resharding) {
      return "clock offsets over 100 ms — see below";
    }
    return "membership discrepancies — see below";
  };
  std::string verdict, reason;
  // A lost quorum is tested first so that its counts reach the headline, while a disagreement or a
  // node out of the ring is CRITICAL even with quorum intact. What remains with any finding is
  // DEGRADED, for example one peer down in a ring of five with RF 3.
  if (quorum_lost) {
    verdict = "CRITICAL";
    reason = self_in_ring ? "quorum lost — " + std::to_string(r) + "/" + std::to_string(m) + " members reachable"
                          : not_in_ring_reason;
  } else if (!disagreement.empty() || !self_in_ring) {
    verdict = "CRITICAL";
    reason = reason_of();
  } else if (attention.empty()) {
    verdict = "OK";
    reason = "all ring members reachable and in agreement";
  } else {
    verdict = "DEGRADED";
    reason = reason_of();
  }

  std::string out = "Cluster: " + verdict + "   (" + reason + ")\n";
  out += "  this node   " + node_id + "   epoch " + std::to_string(epoch) + "   RF " + std::to_string(rf) + "\n";
  out += "  members     " + std::to_string(c) + " configured, " + std::to_string(m) + " in ring, " +
         std::to_string(r) + " reachable   (quorum " + std::to_string(q) + " of RF " +
         std::to_string(n) + ")\n";
  if (!peers.empty()) {
    std::size_t w = 0;
    for (const Peer& p : peers) w = std::max(w, p.id.size());
    out += "\n  peers\n";
    for (const Peer& p : peers) {
      std::string state = p.reachable == Reach::Yes ? "up  " : p.reachable == Reach::No ? "DOWN" : "?   ";
      std::string label = p.in_ring && p.in_config ? "ring" : p.in_ring ? "ring-only" : p.in_config ? "config-only" : "unknown";
      std::string detail;
      if (p.reachable == Reach::Unknown) {
        detail = "not probed";
      } else if (p.reachable == Reach::Yes) {
        detail = "lag " + fmt_ms(p.lag_ms);
      } else {
        // For a DOWN peer a missing lag is kept apart from 0: it prints as no ack yet, not as an
        // ack 0ms ago.
        detail = p.lag_ms ? "last ack " + fmt_ms(p.lag_ms) + " ago" : "no ack yet";
      }
      std::string hints = p.hints_pending > 0 ? "   hints " + std::to_string(p.hints_pending) : "";
      // Ids are padded to the longest one and labels to 11, the length of config-only, so the
      // details line up. The padding counts bytes.
      out += "    " + state + "  " + pad(p.id, w) + "   " + pad(label, 11) + "   " + detail + hints + "\n";
    }
  }
  if (!attention.empty()) {
    out += "\n  attention\n";
    for (const auto& a : attention) out += "    - " + a + "\n";
  }
  return out;
}

void render(std::string_view body) {
  std::string t = report_text(body);
  // Writing by length keeps any zero byte in the text, which a C-string call would stop at.
  std::fwrite(t.data(), 1, t.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kvorilsh::cluster
