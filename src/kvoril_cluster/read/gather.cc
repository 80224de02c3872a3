// The whole-table gather: every member that may hold the table read in pages, the pages merged
// by last writer wins, and rows finished as soon as every active member has passed them, so
// that memory stays bounded by the slowest member rather than by the table.

#include "kvoril_cluster/read/gather.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/read/point_read.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_types/codec.h"

namespace kvoril_cluster::node {
namespace {

using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
using GatherEntry = internode::Row;

// The time allowed for the last attempt on a member the read cannot do without; see retry_page.
constexpr std::chrono::seconds kGatherSecondChance{2};
// Pauses before asking a busy member again. One call of retry_page uses each at most once, so a
// page waits at most 150 ms on them.
constexpr std::chrono::milliseconds kGatherBusyPauses[] = {std::chrono::milliseconds(30),
                                                           std::chrono::milliseconds(120)};

// A clock set before 1970 gives 0; a plain cast of the negative count would give a huge time and
// make rows look expired.
std::uint64_t gather_wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Busy is known only by the start of the error text, so the wording that members send is part of
// the protocol here.
bool is_busy_text(std::string_view text) { return text.starts_with("busy"); }

// Where the paging of one peer stands. Both done and lost end the requests, but they differ at the
// end: a done source counts as having responded, a lost one does not.
struct RemoteSource {
  std::string address;
  // The last key taken from this source; the next page is asked for after it.
  std::optional<GatherBytes> resume;
  bool done = false;
  bool lost = false;
  std::string error;
  bool active() const { return !done && !lost; }
};

// Has no lost state: a failed local read ends the whole gather with an error.
struct LocalSource {
  bool present = false;
  std::optional<GatherBytes> resume;
  bool done = false;
  bool active() const { return present && !done; }
};

// A missing resume key is the smallest: that source has returned nothing yet.
bool resume_le(const std::optional<GatherBytes>& a, const std::optional<GatherBytes>& b) {
  // Two missing keys also give true, so sources that are all at the very start tie and are all
  // selected.
  if (!a) return true;
  if (!b) return false;
  return *a <= *b;
}

// The outcome of one remote page request: the page, or the text of the failure.
struct PageReply {
  // An empty page is still a page, from a source with no more rows. Only nullopt means failure.
  std::optional<std::vector<GatherEntry>> page;
  std::string failure;
  bool busy = false;
};

// Folds transport errors, error replies and replies of the wrong kind into one failure text. Only
// an error reply can be busy; the others get no pause on their own account.
PageReply page_reply_of(transport::IoResult<Response> reply) {
  if (!reply) return PageReply{std::nullopt, reply.error().to_string(), false};
  if (auto* scan = std::get_if<Response::Scan>(&reply->kind)) {
    return PageReply{std::move(scan->rows), {}, false};
  }
  if (const auto* err = std::get_if<Response::Err>(&reply->kind)) {
    return PageReply{std::nullopt, err->text, is_busy_text(err->text)};
  }
  return PageReply{std::nullopt, "unexpected internode response to ScanPage", false};
}

std::expected<Document, EngineError> decode_gathered_row(const GatherBytes& bytes,
                                                         const std::set<std::string>* projection) {
  if (projection != nullptr) {
    auto doc = Value::decode_document_projected(bytes, kvoril_types::codec::FieldSet(*projection));
    if (!doc)
      return std::unexpected(EngineError::cluster("corrupt row: " + doc.error().to_string()));
    return std::move(*doc);
  }
  kvoril_types::codec::Cursor cursor(bytes);
  auto value = kvoril_types::codec::decode_value(cursor);
  if (!value) {
    return std::unexpected(EngineError::cluster("corrupt row: " + value.error().to_string()));
  }
  // The full decode must use up all the bytes; anything left over marks the row as corrupt.
  if (!cursor.at_end()) {
    return std::unexpected(EngineError::cluster("corrupt row: trailing bytes after value"));
  }
  Document* doc = value->get_document();
  if (doc == nullptr) return std::unexpected(EngineError::cluster("stored row is not a document"));
  return std::move(*doc);
}

}  // namespace

// Returns the change in bytes held and whether the key is new, which the caller uses to keep its
// running total. A 3-byte key with a 10-byte value gives {13, true}; a winning 4-byte value then
// gives {-6, false}, and a winning deletion after that {-4, false}. A losing version gives {0,
// false}.
std::pair<std::int64_t, bool> merge_row(MergeBuffer& buffer, GatherBytes key,
                                        std::optional<GatherBytes> value,
                                        kvoril_storage::hlc::Hlc stamp) {
  const auto len = [](const std::optional<GatherBytes>& v) {
    return static_cast<std::int64_t>(v ? v->size() : 0);
  };
  auto it = buffer.find(key);
  if (it == buffer.end()) {
    // Measured before the moves below empty the key and the value.
    const std::int64_t added = static_cast<std::int64_t>(key.size()) + len(value);
    buffer.emplace(std::move(key), MergedVersion{stamp, std::move(value)});
    return {added, true};
  }
  MergedVersion& held = it->second;
  // Compares copies, so that the candidate can still be moved into the buffer if it wins. The
  // separate flag tells a deletion from a value that is present but empty.
  const PointVersion cand_v{value ? *value : GatherBytes{}, stamp, value.has_value()};
  const PointVersion held_v{held.value ? *held.value : GatherBytes{}, held.stamp,
                            held.value.has_value()};
  if (!version_beats(cand_v, held_v)) return {0, false};
  const std::int64_t delta = len(value) - len(held.value);
  held = MergedVersion{stamp, std::move(value)};
  return {delta, false};
}

// Encodes again after the projected decode, so the merge buffer holds and counts only the wanted
// fields. finish_row later decodes these bytes with the same projection.
std::expected<GatherBytes, EngineError> prune_row_bytes(std::span<const std::uint8_t> encoded,
                                                        const std::set<std::string>& projection) {
  auto doc = Value::decode_document_projected(encoded, kvoril_types::codec::FieldSet(projection));
  if (!doc) return std::unexpected(EngineError::cluster("corrupt row: " + doc.error().to_string()));
  return Value::encode_document(*doc);
}

// A page shorter than the limit ends the source; one that is exactly full does not, so a last full
// page costs one more request that returns nothing. Rows still queued are discarded, so call this
// only when they have been consumed.
void PageCursor::fill(std::vector<internode::Row> page) {
  if (page.size() < kRemotePageEntries) finished = true;
  queue.clear();
  if (page.empty()) return;
  // The key is copied before the loop below moves the entries away.
  resume = page.back().key;
  for (auto& e : page) queue.push_back(std::move(e));
}

// Nullopt stands both for a lock that cannot be taken and for a failed lookup. The gather then
// sets no key range from the filter and reads the table from its start.
std::optional<std::vector<std::string>> Node::table_primary_key(std::string_view table) {
  auto guard = db_.try_read();
  if (!guard) return std::nullopt;
  auto pk = (**guard)->table_primary_key(table);
  if (!pk) return std::nullopt;
  return std::move(*pk);
}

// Runs in rounds. Each round asks the selected peers for a page, reads the local page while they
// work, merges all pages and hands over the rows that no active source can still change. The
// quorum is checked only after the last round, by which time the sink may already have counted or
// passed on rows, so what it received must be disregarded when an error is returned.
Node::EResult<Node::PointRows> Node::cluster_scan_collect(std::string_view table,
                                                          std::uint8_t consistency,
                                                          const std::set<Bytes>* candidates,
                                                          const kvoril_sql::ast::Expr* filter,
                                                          const GatherSink& sink,
                                                          const std::set<std::string>* projection) {
  namespace meter = kvoril_engine::scan_meter;
  counters.reads_total.fetch_add(1);
  const std::optional<std::uint64_t> ttl = table_ttl_ms(table);
  const Hlc incarnation = table_incarnation(table);

  LocalSource local;
  std::vector<RemoteSource> remotes;
  std::size_t n = 0;
  const FullPlacement placement = table_placement_full(table);
  if (const auto* pinned = std::get_if<TablePlacement::Pinned>(&placement.current.v)) {
    // Every pinned node counts, even one without a known address. Such a node is never asked, yet
    // it still enters the number of answers needed.
    n = pinned->nodes.size();
    for (const auto& member : pinned->nodes) {
      if (member == id_) {
        local.present = true;
      } else if (auto addr = peer_addr(member)) {
        remotes.push_back(RemoteSource{std::move(*addr)});
      }
    }
  } else {
    local.present = true;
    for (auto& addr : peer_addrs()) remotes.push_back(RemoteSource{std::move(addr)});
    n = member_count();
  }
  // 3 stands for the level set in the node's configuration; other values are used as they are.
  const std::uint8_t level =
      consistency == 3 ? static_cast<std::uint8_t>(config_.read_consistency) : consistency;
  const std::size_t need = read_answers_needed(level, std::max<std::size_t>(n, 1));

  // The range: exclusive at both ends.
  std::optional<Bytes> start;
  std::optional<Bytes> end;
  const bool has_candidates = candidates != nullptr && !candidates->empty();
  if (has_candidates) {
    // The start is exclusive, so it must sort below the first candidate. Dropping the last byte
    // gives such a key: "abc" becomes "ab". An empty first key has nothing below it and leaves the
    // start open.
    Bytes first = *candidates->begin();
    if (!first.empty()) {
      first.pop_back();
      start = std::move(first);
    }
    end = *candidates->rbegin();
    // A zero byte at the end gives the very next key in byte order, so the exclusive end still
    // lets the last candidate in.
    end->push_back(0);
  } else if (auto pk = table_primary_key(table)) {
    // A prefix range's lower key is a strict prefix of every key in it, so starting after it
    // misses none of them.
    if (auto range = kvoril_engine::exec::pk_prefix_scan_range(*pk, filter)) {
      if (!range->lower.empty()) start = std::move(range->lower);
      end = std::move(range->upper);
    }
  }
  // Every source starts as if it had already delivered all keys up to start, so the first request
  // needs no special case.
  local.resume = start;
  for (auto& r : remotes) r.resume = start;

  const std::uint64_t budget = meter::fork().byte_budget;
  // Throttling starts at half the budget, for instance at 500 bytes of 1000. A budget of 0 means
  // no limit, and the mark is then out of reach.
  const std::uint64_t throttle_mark = budget == 0 ? UINT64_MAX : budget / 2;

  const auto* collect = std::get_if<GatherSink::Collect>(&sink.mode);
  PointRows rows;
  MergeBuffer buffer;
  // Bytes of keys and values now in the buffer. It must change with every merge and every
  // extraction, since both throttling and the budget check rely on it.
  std::uint64_t resident = 0;
  std::optional<Hlc> newest;
  bool limit_reached = false;

  // Cuts a page at the end key and folds it into the merge buffer; the source's resume key
  // moves to the last key kept. Entries not above the resume key are dropped, so a member
  // repeating keys can neither stall the paging nor deliver a finished row twice.
  auto take_page = [&](std::vector<GatherEntry>& page, std::size_t page_limit,
                       std::optional<Bytes>& resume, bool& done) -> EResult<void> {
    // A short page means the source has no more, which is why page_limit must be the limit the
    // page was requested with.
    done = page.size() < page_limit;
    std::uint64_t inserted = 0;
    bool advanced = false;
    for (auto& e : page) {
      // Pages come in key order, so everything after this entry is past the end as well.
      if (end && e.key >= *end) {
        done = true;
        break;
      }
      if (resume && e.key <= *resume) continue;
      // Moved before the candidate test, so a page holding no candidate still advances the paging.
      resume = e.key;
      advanced = true;
      // An empty candidate set is still a set: it admits no row.
      if (candidates != nullptr && !candidates->contains(e.key)) continue;
      // Taken before the merge, so deletions and versions that lose count too.
      if (!newest || *newest < e.stamp) newest = e.stamp;
      std::optional<Bytes> value;
      // An entry that is not present is merged without a value instead of being skipped: it has to
      // beat older live versions from other members.
      if (e.present) {
        if (projection != nullptr) {
          auto pruned = prune_row_bytes(e.document, *projection);
          if (!pruned) return std::unexpected(std::move(pruned.error()));
          value = std::move(*pruned);
        } else {
          value = std::move(e.document);
        }
      }
      auto [delta, is_new] = merge_row(buffer, std::move(e.key), std::move(value), e.stamp);
      // A winner can be smaller than the version it replaces. The subtraction is capped at
      // resident, so the unsigned total cannot wrap below zero.
      resident = delta < 0 ? resident - std::min<std::uint64_t>(resident, -delta)
                           : resident + static_cast<std::uint64_t>(delta);
      if (is_new) ++inserted;
    }
    // Nothing in the page was above the resume key, so asking again from the same place would loop
    // without end.
    if (!page.empty() && !advanced) done = true;
    // Only new keys are metered; the same row from three members counts once.
    return meter::tick(inserted);
  };

  // Takes the winning version of one key. The tests that need only the stamp or the presence of a
  // value come first, so expired, dropped and deleted rows are never decoded.
  auto finish_row = [&](const Bytes& key, MergedVersion version) -> EResult<void> {
    if (point_row_expired(gather_wall_ms(), version.stamp.physical, ttl)) return {};
    // The winner is below the incarnation only when every version is: a dropped table's row.
    if (version.stamp < incarnation) return {};
    if (!version.value) return {};
    auto doc = decode_gathered_row(*version.value, projection);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // Must come before the filter, which may read the fields that are resolved here.
    if (auto resolved = toast_resolve_cluster(table, key, *doc, projection, consistency);
        !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
    // The filter sees only the decoded fields, so a projection has to include every field the
    // filter reads.
    if (filter != nullptr) {
      auto keep = kvoril_engine::eval::eval_predicate(*filter, *doc);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) return {};
    }
    return std::visit(
        [&](const auto& mode) -> EResult<void> {
          using Mode = std::decay_t<decltype(mode)>;
          if constexpr (std::is_same_v<Mode, GatherSink::Collect>) {
            // Charged only in this mode, where the documents stay in memory until the scan
            // returns. The charge is the encoded size.
            if (auto charged = meter::charge_bytes(version.value->size()); !charged) {
              return std::unexpected(std::move(charged.error()));
            }
            rows.emplace_back(key, std::move(*doc));
            if (mode.limit && rows.size() >= *mode.limit) limit_reached = true;
          } else if constexpr (std::is_same_v<Mode, GatherSink::Count>) {
            ++*mode.counter;
          } else if constexpr (std::is_same_v<Mode, GatherSink::Distinct>) {
            // Missing and null values are left out. Values with the same encoded key count as one,
            // and the first one met is kept.
            const Value* v = doc->get_path(mode.path);
            if (v != nullptr && !v->is_null()) mode.values->try_emplace(v->encode_key(), *v);
          } else {
            return mode.callback(key, std::move(*doc));
          }
          return {};
        },
        sink.mode);
  };

  // Retries a failed page on this thread; the page, or none once the source is lost.
  auto retry_page = [&](std::size_t index, const Request& request,
                        PageReply first) -> std::optional<std::vector<GatherEntry>> {
    // Makes at least one more attempt, and further ones only while the member answers busy. A busy
    // first failure gives a 30 ms pause, a retry, a 120 ms pause and a last retry. Any other first
    // failure is retried at once, with both pauses still available if busy follows.
    RemoteSource& src = remotes[index];
    std::string last = std::move(first.failure);
    std::size_t pauses = 0;
    if (first.busy) {
      // The caller leaves busy failures uncounted, so this one is counted here.
      counters.peer_errors.fetch_add(1);
      std::this_thread::sleep_for(kGatherBusyPauses[pauses++]);
    }
    for (;;) {
      counters.peer_requests.fetch_add(1);
      PageReply again = page_reply_of(pool_.call(src.address, request));
      if (again.page) return std::move(again.page);
      counters.peer_errors.fetch_add(1);
      last = std::move(again.failure);
      if (!again.busy || pauses >= 2) break;
      std::this_thread::sleep_for(kGatherBusyPauses[pauses++]);
    }
    // Counts the sources still usable without this one. Those already done are included, since
    // they have given their answer.
    std::size_t others = local.present ? 1 : 0;
    for (std::size_t i = 0; i < remotes.size(); ++i) {
      if (i != index && !remotes[i].lost) ++others;
    }
    // With two answers needed, the local copy and one healthy peer are enough, and the failing
    // peer is dropped at once. Had the other peer been lost already, only one source would be left
    // and the second chance below is taken.
    if (others >= need) {
      src.lost = true;
      src.error = std::move(last);
      return std::nullopt;
    }
    counters.peer_requests.fetch_add(1);
    PageReply second = page_reply_of(pool_.call_timeout(src.address, request, kGatherSecondChance));
    if (second.page) return std::move(second.page);
    counters.peer_errors.fetch_add(1);
    src.lost = true;
    // Keeps both failures for the quorum message at the end.
    src.error = last + "; second chance: " + second.failure;
    return std::nullopt;
  };

  while (!limit_reached &&
         (local.active() ||
          std::any_of(remotes.begin(), remotes.end(), [](const auto& r) { return r.active(); }))) {
    // The frontier: the least resume key among the active sources.
    std::optional<Bytes> frontier;
    // A separate flag, because a frontier without a key is a real value: it is the smallest one,
    // held by a source that has returned nothing yet.
    bool have_frontier = false;
    auto consider = [&](const std::optional<Bytes>& resume) {
      if (!have_frontier || resume_le(resume, frontier)) frontier = resume;
      have_frontier = true;
    };
    if (local.active()) consider(local.resume);
    for (const auto& r : remotes) {
      if (r.active()) consider(r.resume);
    }
    // Past the throttle mark only the lagging sources are read, so the finalization bound can
    // advance without buffering more from the sources ahead.
    const bool throttled = resident > throttle_mark;
    auto selected = [&](const std::optional<Bytes>& resume) {
      // The source that set the frontier always passes this test, so even a throttled round reads
      // from at least one source.
      return !throttled || resume_le(resume, frontier);
    };

    // The three vectors share the index k. The requests are kept until the replies are in, because
    // a retry sends the same one again.
    std::vector<std::size_t> asked;
    std::vector<Request> requests;
    std::vector<transport::IoResult<internode::Pending>> calls;
    for (std::size_t i = 0; i < remotes.size(); ++i) {
      if (remotes[i].active() && selected(remotes[i].resume)) asked.push_back(i);
    }
    requests.reserve(asked.size());
    for (std::size_t i : asked) {
      requests.push_back(
          Request::ScanPage{std::string(table), remotes[i].resume, kRemotePageEntries});
    }
    // All calls are begun before the local read and before the first reply is awaited, so the
    // members work at the same time.
    for (std::size_t k = 0; k < asked.size(); ++k) {
      counters.peer_requests.fetch_add(1);
      calls.emplace_back(pool_.call_begin(remotes[asked[k]].address, requests[k]));
    }

    if (local.active() && selected(local.resume)) {
      EResult<std::vector<kvoril_engine::exec::repair::VersionedRow>> got;
      {
        // The guard ends with this block, so the database lock is not held while pages are merged
        // or peers are waited for.
        auto guard = db_.try_read();
        if (!guard) return std::unexpected(EngineError::cluster("local lock poisoned"));
        got = kvoril_engine::exec::repair::local_scan_versioned_page(***guard, table, local.resume,
                                                                     kLocalPageEntries);
      }
      if (!got) return std::unexpected(std::move(got.error()));
      std::vector<GatherEntry> page;
      page.reserve(got->size());
      for (auto& v : *got) {
        page.push_back(GatherEntry{std::move(v.key), std::move(v.value), v.stamp, v.live});
      }
      if (auto taken = take_page(page, kLocalPageEntries, local.resume, local.done); !taken) {
        return std::unexpected(std::move(taken.error()));
      }
    }

    for (std::size_t k = 0; k < asked.size(); ++k) {
      RemoteSource& src = remotes[asked[k]];
      PageReply reply;
      if (calls[k]) {
        reply = page_reply_of(calls[k]->finish());
      } else {
        // A call that could not even begin is handled as a failed reply and gets the same retries.
        reply = PageReply{std::nullopt, calls[k].error().to_string(), false};
      }
      // A busy reply is left for retry_page to count, so that no failure is counted twice.
      if (!reply.page && !reply.busy) counters.peer_errors.fetch_add(1);
      std::optional<std::vector<GatherEntry>> page =
          reply.page ? std::move(reply.page) : retry_page(asked[k], requests[k], std::move(reply));
      // The source is lost, but the rows it gave earlier stay in the merge.
      if (!page) continue;
      if (auto taken = take_page(*page, kRemotePageEntries, src.resume, src.done); !taken) {
        return std::unexpected(std::move(taken.error()));
      }
    }

    // Checked once all pages of the round are merged and before any row is finished, so the budget
    // must hold what was left over plus the pages of one round.
    if (budget != 0 && resident > budget) {
      return std::unexpected(EngineError::resource_limit(
          "scan gather buffer exceeded " + std::to_string(budget) +
          " resident bytes (a source lagged, stalling row finalization): add a LIMIT, narrow "
          "the projection/filter, or raise storage.scan_byte_budget"));
    }

    // Every active source has returned all its keys up to its resume key, so the keys up to the
    // least of them are final.
    std::optional<Bytes> bound;
    bool bounded = false;
    auto lower_bound_to = [&](const std::optional<Bytes>& resume) {
      // A source still active after a round does have a key: an empty page makes it done, and a
      // missing key is never throttled. So no bound is set only when no source is active, and then
      // the whole buffer is final.
      if (!resume) return;
      // With sources at "f" and "m" the bound is "f": the first may still send "g", so "g" has to
      // wait even if the second has already delivered it.
      if (!bounded || *resume < *bound) bound = resume;
      bounded = true;
    };
    if (local.active()) lower_bound_to(local.resume);
    for (const auto& r : remotes) {
      if (r.active()) lower_bound_to(r.resume);
    }
    while (!buffer.empty() && !limit_reached) {
      auto it = buffer.begin();
      // A key equal to the bound is final too, since resume keys are themselves delivered.
      if (bounded && it->first > *bound) break;
      auto entry = buffer.extract(it);
      // The same sum that merge_row added, key plus value, so the total returns to zero as the
      // buffer empties. It is taken before the value is moved out.
      const std::uint64_t size =
          entry.key().size() + (entry.mapped().value ? entry.mapped().value->size() : 0);
      resident -= std::min(resident, size);
      if (auto done = finish_row(entry.key(), std::move(entry.mapped())); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
  }

  // Every source that is not lost counts, including one still active because a limit ended the
  // scan early.
  std::size_t responded = local.present ? 1 : 0;
  std::string lost;
  for (const auto& r : remotes) {
    if (!r.lost) {
      ++responded;
      continue;
    }
    // The text opens a bracket at the first lost member, which the error path below closes.
    lost += lost.empty() ? " (" : "; ";
    lost += r.address + ": " + r.error;
  }
  if (responded < need) {
    counters.read_quorum_failures.fetch_add(1);
    if (!lost.empty()) lost += ")";
    return std::unexpected(
        EngineError::cluster("read quorum not met: " + std::to_string(responded) + "/" +
                             std::to_string(need) + " members responded" + lost));
  }
  // Done only once the quorum is met; a failed gather returns before this.
  if (newest) hlc.observe(*newest);
  // The limit is tested after a row is added, so a limit of 0 still collects one row, which is cut
  // off here.
  if (collect != nullptr && collect->limit && rows.size() > *collect->limit) {
    rows.resize(static_cast<std::size_t>(*collect->limit));
  }
  // Stays empty for the other sink modes, whose results go through the sink.
  return rows;
}

}  // namespace kvoril_cluster::node
