/*
 * Answers an aggregating SELECT by folding rows into per-group aggregate states, then evaluating
 * the select list over the finished groups. plan_stream_group decides whether and how a statement
 * can run this way, and run_stream_group drives the plan. In the parallel form every part fills a
 * private GroupTable, delivers it when done, and merge_into joins the tables by part index once
 * the workers have ended. In the sequential form fold_group_document fills one table directly.
 * Both end in finish_groups, which depends on every key listed in table.keys having an entry in
 * table.map.
 */
#include "kvoril_engine/exec/read/stream_group.h"

#include <algorithm>
#include <cstring>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_types/codec.h"

namespace kvoril_engine::exec {
namespace {

namespace codec = kvoril_types::codec;
using kvoril_sql::ast::AggArg;

// Flat per-item estimates charged to the scan meter, not measured sizes. A new group costs its key
// length, 48 per aggregate call and 64 more; a kept document costs 48 per field and 16 more.
constexpr std::uint64_t kStateBytes = 48;
constexpr std::uint64_t kGroupBytes = 64;
constexpr std::uint64_t kFieldBytes = 48;
constexpr std::uint64_t kDocBytes = 16;
constexpr std::string_view kReservedAsBytes = "raw fold delivered a reserved-field row as bytes";

// Accepts a bare column reference. A dotted name or a computed expression gives nullopt, which
// makes plan_stream_group choose the sequential form.
std::optional<std::string> plain_top_column(const Expr& e) {
  const auto* c = e.get_if<Expr::Column>();
  if (c == nullptr || c->name.find('.') != std::string::npos) return std::nullopt;
  return c->name;
}

EngineError corrupt(std::string_view message) {
  return EngineError::constraint("corrupt row: " + std::string(message));
}

// Writes the low byte first, the same order row_bytes and fixed_end read lengths in.
void put_u32(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

// The key bytes of a group: the codec form of the Array of the GROUP BY values.
void begin_key(std::string& key, std::size_t n) {
  // With n == 0 the key stays empty, which is the key empty_table uses for a statement without
  // GROUP BY. Otherwise exactly n values must be appended after the header. One Int column gives 1
  // tag byte, 4 count bytes and 9 value bytes, so 14 bytes.
  key.clear();
  if (n == 0) return;
  key.push_back(static_cast<char>(codec::kTagArray));
  put_u32(key, static_cast<std::uint32_t>(n));
}

void append_value(std::string& key, const Value& v) {
  std::vector<std::uint8_t> bytes;
  v.encode_value(bytes);
  key.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Appends the stored encoding of one value as re-encoding its decoded form would give it, so a
// row read from stored bytes and the same row decoded fall into one group.
PipeResult<void> append_canonical(std::string& key, std::span<const std::uint8_t> enc) {
  // The caller must pass a non-empty encoding, since the tag is read unchecked. The listed scalar
  // tags are copied as they stand, which avoids building a Value.
  switch (enc[0]) {
    case codec::kTagNull:
    case codec::kTagInt:
    case codec::kTagFloat:
    case codec::kTagUuid:
    case codec::kTagTimestamp:
    case codec::kTagBytes:
      key.append(reinterpret_cast<const char*>(enc.data()), enc.size());
      return {};
    case codec::kTagString:
      // The text starts after the tag and the four length bytes. It is checked here because
      // copying the bytes skips the decoder.
      if (!codec::is_valid_utf8(enc.subspan(5)))
        return std::unexpected(corrupt(codec::kInvalidUtf8Error));
      key.append(reinterpret_cast<const char*>(enc.data()), enc.size());
      return {};
    default: {
      // Any other tag, nested values included, is decoded and encoded again, so the key does not
      // depend on how the row happened to be stored.
      auto v = Value::decode(enc);
      if (!v) return std::unexpected(corrupt(v.error().detail()));
      append_value(key, *v);
      return {};
    }
  }
}

PipeResult<void> charge(std::uint64_t bytes) { return scan_meter::charge_bytes(bytes); }

// The end of the value at `pos` when it is a whole scalar of fixed size or a string or byte
// string, 0 otherwise (a nested value, or one cut short: the codec then reports it).
std::size_t fixed_end(std::span<const std::uint8_t> bytes, std::size_t pos) {
  // Indexed by tag, giving the whole size with the tag byte included; 0 marks a tag whose size is
  // not fixed.
  static constexpr std::uint8_t kFixed[] = {1, 2, 9, 9, 21, 0, 0, 17, 9};
  if (pos >= bytes.size()) return 0;
  const std::uint8_t tag = bytes[pos];
  std::size_t n = 0;
  if (tag < sizeof kFixed && kFixed[tag] != 0) {
    n = kFixed[tag];
  } else if (tag == codec::kTagString || tag == codec::kTagBytes) {
    if (bytes.size() - pos < 5) return 0;
    // The tag and length prefix take 5 bytes. A 3-byte string at pos 10 has n = 8 and ends at 18.
    n = 5 + (static_cast<std::size_t>(bytes[pos + 1]) |
             static_cast<std::size_t>(bytes[pos + 2]) << 8 |
             static_cast<std::size_t>(bytes[pos + 3]) << 16 |
             static_cast<std::size_t>(bytes[pos + 4]) << 24);
  } else {
    return 0;
  }
  // Comparing n with the bytes left, rather than pos + n with the size, keeps a huge stored length
  // from wrapping around.
  return n <= bytes.size() - pos ? pos + n : 0;
}

// An Int read straight from its nine bytes; false for any other value.
bool read_fixed_int(std::span<const std::uint8_t> bytes, std::size_t pos,
                    std::optional<Value>& slot) {
  // Needs pos <= bytes.size(), or the subtraction wraps. The size test must come before the tag
  // test so that bytes[pos] exists. On false the slot is untouched and the caller decodes the
  // value in full.
  if (bytes.size() - pos < 9 || bytes[pos] != codec::kTagInt) return false;
  std::uint64_t bits = 0;
  // The low byte comes first: 2c 01 followed by six zero bytes gives 0x12c, which is 300.
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes[pos + 1 + i]) << (8 * i);
  slot.emplace(Value::from_int(static_cast<std::int64_t>(bits)));
  return true;
}

// Finds or creates the group of `key` in the table.
PipeResult<GroupState*> group_for(const GroupPlan& plan, GroupTable& table, std::string_view key) {
  auto it = table.map.find(key);
  if (it != table.map.end()) return &it->second;
  // Charged before anything is inserted, so a refused charge leaves the table as it was. A 14-byte
  // key with two aggregate calls costs 14 + 96 + 64 = 174. An existing group returns above without
  // a charge.
  KV_TRY(charge(key.size() + kStateBytes * plan.calls.size() + kGroupBytes));
  // The key goes into both keys and map. finish_groups and merge_table walk keys and stop if the
  // map lacks one of them.
  table.keys.emplace_back(key);
  auto [at, fresh] =
      table.map.emplace(table.keys.back(), GroupState{plan.initial_states(), {}, false});
  (void)fresh;
  // The pointer stays valid while the map grows, because unordered_map does not move its elements
  // on a rehash. The lookup indexes of StreamGroupPart depend on this.
  return &at->second;
}

PipeResult<void> keep_document(GroupState& group, Document doc) {
  // A refused charge leaves has_doc false and the group without a document. Three fields cost 3 *
  // 48 + 16 = 160.
  KV_TRY(charge(kFieldBytes * doc.size() + kDocBytes));
  group.doc = std::move(doc);
  group.has_doc = true;
  return {};
}

// The groups of one Int grouping column by the column's value, open addressing, half full at
// most. Group states live in map nodes, which stay put as the map grows.
class IntGroups {
 public:
  GroupState* find(std::uint64_t key) const {
    // The mask works as a modulo because the slot count is a power of two: 64 at first, then
    // doubled. Probing ends because at least half the slots are empty.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = spread(key) & mask; slots_[at].group != nullptr; at = (at + 1) & mask) {
      if (slots_[at].key == key) return slots_[at].group;
    }
    return nullptr;
  }

  // Does not look for an existing entry, so the caller must have seen find miss for this key. The
  // group must not be null, as null marks a free slot.
  void add(std::uint64_t key, GroupState* group) {
    // With 64 slots, the 33rd key gives 2 * 33 = 66 > 64 and doubles the table to 128.
    if (2 * (count_ + 1) > slots_.size()) {
      std::vector<Slot> old(slots_.size() * 2);
      // After the swap slots_ is the larger empty table and old holds the entries. They are placed
      // anew because their positions depend on the mask.
      old.swap(slots_);
      for (const Slot& s : old) {
        if (s.group != nullptr) place(s);
      }
    }
    place(Slot{key, group});
    ++count_;
  }

 private:
  struct Slot {
    // Zero is a valid key, so emptiness is told by group and not by key.
    std::uint64_t key = 0;
    GroupState* group = nullptr;
  };

  static std::uint64_t spread(std::uint64_t k) {
    // The mask keeps just the low bits, so the product's high bits are folded down into them;
    // otherwise keys that differ in high bits would tend to collide.
    k *= 0x9e3779b97f4a7c15ULL;
    return k ^ (k >> 31);
  }

  void place(const Slot& s) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = spread(s.key) & mask;
    while (slots_[at].group != nullptr) at = (at + 1) & mask;
    slots_[at] = s;
  }

  std::vector<Slot> slots_ = std::vector<Slot>(64);
  std::size_t count_ = 0;
};

// Folds the rows of one part into a private table, so no lock is needed per row. Rows come as
// stored bytes or as decoded documents, and both routes meet in find_group, so they share groups.
// The plan is held by reference and must outlive the part.
class StreamGroupPart final : public ParFoldPart {
 public:
  StreamGroupPart(StreamGroupFold& fold, std::size_t index)
      : fold_(fold),
        plan_(fold.plan()),
        index_(index),
        table_(plan_.empty_table()),
        wanted_(plan_.projection) {
    slots_.resize(plan_.arg_columns.size());
    group_bytes_.resize(plan_.group_columns.size());
  }

  PipeResult<void> row(RawRow raw) override {
    // A column absent from this row must read as absent, not as the value left by the previous
    // row.
    for (auto& s : slots_) s.reset();
    if (auto* bytes = std::get_if<std::span<const std::uint8_t>>(&raw)) return row_bytes(*bytes);
    Document doc = std::move(std::get<Document>(raw));
    for (std::size_t i = 0; i < plan_.arg_columns.size(); ++i) {
      if (const Value* v = doc.get(plan_.arg_columns[i])) slots_[i] = *v;
    }
    begin_key(key_, plan_.group_columns.size());
    for (const auto& col : plan_.group_columns) {
      const Value* v = doc.get(col);
      // A missing column is keyed as a default Value, matching the null tag that row_bytes writes
      // for it.
      append_value(key_, v != nullptr ? *v : Value());
    }
    GroupState* group = KV_TRY(find_group());
    fold(*group);
    if (!group->has_doc) {
      // The first row of a group in this part stands for it, trimmed to the projection before the
      // charge so that just the kept fields are paid for.
      Document kept;
      for (const auto& [name, v] : doc) {
        if (plan_.projection.contains(name)) kept.insert(name, v);
      }
      KV_TRY(keep_document(*group, std::move(kept)));
    }
    return {};
  }

  PipeResult<void> done(std::uint64_t) override {
    // Hands the table over by move, so no row may be folded into this part afterwards.
    fold_.deliver(index_, std::move(table_));
    return {};
  }

 private:
  // Walks the stored document field by field without building it.
  PipeResult<void> row_bytes(std::span<const std::uint8_t> bytes) {
    // Ranges are offsets into the current row's bytes and mean nothing for the next one.
    for (auto& g : group_bytes_) g.reset();
    const std::size_t size = bytes.size();
    if (size == 0) return std::unexpected(corrupt(codec::kEndOfInputError));
    if (bytes[0] != codec::kTagDocument)
      return std::unexpected(corrupt("scan_group_row: not a document"));
    // The layout read here is a tag, a four-byte field count, then for each field a four-byte name
    // length, the name and the value.
    std::size_t pos = 1;
    auto read_u32 = [&](std::uint32_t& out) -> bool {
      if (size - pos < 4) return false;
      out = static_cast<std::uint32_t>(bytes[pos]) |
            static_cast<std::uint32_t>(bytes[pos + 1]) << 8 |
            static_cast<std::uint32_t>(bytes[pos + 2]) << 16 |
            static_cast<std::uint32_t>(bytes[pos + 3]) << 24;
      pos += 4;
      return true;
    };
    std::uint32_t count = 0;
    if (!read_u32(count)) return std::unexpected(corrupt(codec::kEndOfInputError));
    bool reserved = false;
    for (std::uint32_t f = 0; f < count; ++f) {
      std::uint32_t len = 0;
      if (!read_u32(len)) return std::unexpected(corrupt(codec::kEndOfInputError));
      // Compared with the bytes left, so that pos + len cannot run past the end.
      if (len > size - pos) return std::unexpected(corrupt(codec::kLengthOverflowError));
      std::string_view name(reinterpret_cast<const char*>(bytes.data() + pos), len);
      pos += len;
      // Only noted here. The error is returned after the walk, so a damaged row is reported as
      // corrupt first.
      if (len > 0 && static_cast<std::uint8_t>(name[0]) == codec::kReservedNamePrefix)
        reserved = true;
      for (std::size_t i = 0; i < plan_.arg_columns.size(); ++i) {
        if (plan_.arg_columns[i] != name) continue;
        // Int arguments skip the general decoder; other values, and an Int cut short, go through
        // decode_value, which reports the damage.
        if (!read_fixed_int(bytes, pos, slots_[i])) {
          codec::Cursor at(bytes, pos);
          auto v = codec::decode_value(at);
          if (!v) return std::unexpected(corrupt(v.error().detail()));
          slots_[i] = std::move(*v);
        }
        // arg_columns holds distinct names, so one match is enough. Calls that share a column
        // share its slot.
        break;
      }
      std::size_t end = fixed_end(bytes, pos);
      // Zero means a nested, unknown or truncated value; skip_value then finds its end or gives
      // the error.
      if (end == 0) {
        codec::Cursor cursor(bytes, pos);
        if (auto s = codec::skip_value(cursor); !s)
          return std::unexpected(corrupt(s.error().detail()));
        end = cursor.pos();
      }
      for (std::size_t g = 0; g < plan_.group_columns.size(); ++g) {
        if (plan_.group_columns[g] != name) continue;
        group_bytes_[g] = std::pair{pos, end};
        break;
      }
      pos = end;
    }
    // The fields must use up the row exactly; leftover bytes make it corrupt.
    if (pos != size) return std::unexpected(corrupt(codec::kTrailingBytesError));
    if (reserved) return std::unexpected(EngineError::constraint(std::string(kReservedAsBytes)));
    GroupState* group = nullptr;
    // One Int grouping column: its value is the compact key of the part's own index.
    std::optional<std::uint64_t> int_key;
    // Holds for a single grouping column that is present and stored as an Int. An absent column or
    // another type takes the byte-key route below.
    if (group_bytes_.size() == 1 && group_bytes_[0] &&
        group_bytes_[0]->second - group_bytes_[0]->first == 9 &&
        bytes[group_bytes_[0]->first] == codec::kTagInt) {
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) {
        bits |= static_cast<std::uint64_t>(bytes[group_bytes_[0]->first + 1 + i]) << (8 * i);
      }
      // The raw bits serve as the key, so negative numbers need no special handling.
      int_key = bits;
      group = int_groups_.find(bits);
    }
    // Reached when the Int index does not apply or has not met the value yet. A hit above skips
    // building the key altogether.
    if (group == nullptr) {
      begin_key(key_, plan_.group_columns.size());
      for (const auto& range : group_bytes_) {
        if (!range) {
          key_.push_back(static_cast<char>(codec::kTagNull));
        } else {
          KV_TRY(append_canonical(key_, bytes.subspan(range->first, range->second - range->first)));
        }
      }
      group = KV_TRY(find_group());
      // Added after the miss, so a value is entered once. The group may already exist in the table
      // if an earlier row with this value came as a document.
      if (int_key) int_groups_.add(*int_key, group);
    }
    fold(*group);
    if (!group->has_doc) {
      // Decoding is put off until a group needs its document, so later rows of the group in this
      // part are not decoded into one.
      auto doc = Value::decode_document_projected(bytes, wanted_);
      if (!doc) return std::unexpected(corrupt(doc.error().detail()));
      KV_TRY(keep_document(*group, std::move(*doc)));
    }
    return {};
  }

  // The group of key_: the part's own index of the groups it met first, the table after.
  // Group states live in map nodes, which stay put as the map grows.
  PipeResult<GroupState*> find_group() {
    const std::uint64_t h = KeyHash::hash(key_);
    std::size_t mask = seen_.size() - 1;
    std::size_t at = h & mask;
    // A probe over cached hashes. The full hash is compared before the key bytes, so most unequal
    // keys are rejected without a string comparison.
    for (; seen_[at].group != nullptr; at = (at + 1) & mask) {
      if (seen_[at].hash == h && seen_[at].key == key_) return seen_[at].group;
    }
    // On failure nothing has been added to seen_. For a statement without GROUP BY this finds the
    // empty-key group that empty_table made.
    GroupState* group = KV_TRY(group_for(plan_, table_, key_));
    // Grows at the same point as IntGroups: the 33rd group takes 64 entries to 128.
    if (2 * (seen_count_ + 1) > seen_.size()) {
      std::vector<Seen> old(seen_.size() * 2);
      old.swap(seen_);
      mask = seen_.size() - 1;
      for (Seen& e : old) {
        if (e.group == nullptr) continue;
        std::size_t to = e.hash & mask;
        while (seen_[to].group != nullptr) to = (to + 1) & mask;
        seen_[to] = std::move(e);
      }
      // The free slot found earlier belonged to the old size, so the probe is repeated under the
      // new mask.
      at = h & mask;
      while (seen_[at].group != nullptr) at = (at + 1) & mask;
    }
    // Stores a copy of the key, since key_ is overwritten by later rows.
    seen_[at] = Seen{h, group, key_};
    ++seen_count_;
    return group;
  }

  void fold(GroupState& group) {
    // arg_specs, plan_.calls and group.states run in the same order, so index i means the same
    // call in all three.
    for (std::size_t i = 0; i < plan_.arg_specs.size(); ++i) {
      const auto& spec = plan_.arg_specs[i];
      if (!spec) {
        group.states[i].fold(nullptr);
      } else {
        const auto& slot = slots_[*spec];
        // A column absent from the row passes nullptr, as a star call does, while a stored NULL
        // passes a pointer to a NULL value.
        group.states[i].fold(slot ? &*slot : nullptr);
      }
    }
  }

  StreamGroupFold& fold_;
  const GroupPlan& plan_;
  std::size_t index_;
  GroupTable table_;
  // The projection in the form the projected decoder takes, built once for the part.
  codec::FieldSet wanted_;
  std::string key_;
  std::vector<std::optional<Value>> slots_;
  // Start and end offsets of the value found for a grouping column; empty when the row lacks it.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> group_bytes_;
  struct Seen {
    std::uint64_t hash = 0;
    GroupState* group = nullptr;
    std::string key;
  };
  std::vector<Seen> seen_ = std::vector<Seen>(64);
  std::size_t seen_count_ = 0;
  IntGroups int_groups_;
};

// Adds one part's groups to the combined table. Known groups merge their states; new ones are
// appended in the part's own order, so the order of calls decides the final group order.
void merge_table(GroupTable& into, GroupTable part) {
  for (std::string& key : part.keys) {
    auto it = part.map.find(key);
    if (it == part.map.end()) throw base::ThreadStop("listed group present");
    GroupState state = std::move(it->second);
    auto at = into.map.find(key);
    if (at == into.map.end()) {
      // The key is copied into keys before the next line moves it into the map.
      into.keys.push_back(key);
      into.map.emplace(std::move(key), std::move(state));
      continue;
    }
    GroupState& mine = at->second;
    if (mine.states.size() != state.states.size()) {
      throw base::ThreadStop("aggregate states of different kinds");
    }
    for (std::size_t i = 0; i < mine.states.size(); ++i)
      mine.states[i].merge(std::move(state.states[i]));
    // The earlier document wins. The combined table can lack one, because the empty-key group
    // exists before any row has been folded.
    if (!mine.has_doc && state.has_doc) {
      mine.doc = std::move(state.doc);
      mine.has_doc = true;
    }
  }
}

}  // namespace

std::uint64_t KeyHash::hash(std::string_view key) {
  // The length is part of the seed, so keys that differ in length start from different states.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
  std::size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    std::uint64_t w;
    // memcpy allows words at unaligned positions. The result depends on the machine's byte order,
    // so it suits tables in memory and not stored data.
    std::memcpy(&w, key.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  // Takes the bytes left after the whole words: a 14-byte key is one word and six single bytes.
  for (; i < key.size(); ++i) h = (h ^ static_cast<std::uint8_t>(key[i])) * 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 29;
  h *= 0x9e3779b97f4a7c15ULL;
  // Folds the high bits down, because find_group picks its slot from the low ones.
  return h ^ (h >> 32);
}

std::vector<AggState> GroupPlan::initial_states() const {
  std::vector<AggState> states;
  states.reserve(calls.size());
  // Copies the planned starting states, so groups do not share them.
  for (const auto& [call, state] : calls) states.push_back(state);
  return states;
}

GroupTable GroupPlan::empty_table() const {
  GroupTable table;
  // Thanks to this entry, a statement without GROUP BY yields a group even when no row matches. It
  // is not charged to the scan meter.
  if (no_group_by) {
    table.keys.emplace_back();
    table.map.emplace(std::string(), GroupState{initial_states(), {}, false});
  }
  return table;
}

// There are two kinds of refusal: nullopt means the statement cannot stream at all, while parallel
// = false means it streams in the sequential form.
std::optional<GroupPlan> plan_stream_group(const Select& select) {
  if (select.group_top) return std::nullopt;
  auto projection = group_by_projection_columns(select);
  if (!projection) return std::nullopt;
  GroupPlan plan;
  plan.projection = std::move(*projection);
  // Aggregates are gathered from the select list, HAVING and ORDER BY into one list, so
  // finish_groups can resolve all three from the same states.
  for (const auto& item : select.items) {
    if (item.is_wildcard() || !collect_foldable_aggregates(item.expr, plan.calls))
      return std::nullopt;
  }
  if (select.having && !collect_foldable_aggregates(*select.having, plan.calls))
    return std::nullopt;
  for (const auto& key : select.order_by) {
    if (!collect_foldable_aggregates(key.expr, plan.calls)) return std::nullopt;
  }
  plan.no_group_by = select.group_by.empty();
  plan.parallel = true;
  for (const Expr& g : select.group_by) {
    auto col = plain_top_column(g);
    if (!col) {
      // A computed or dotted item needs the evaluator, which just the sequential form uses.
      plan.parallel = false;
      break;
    }
    plan.group_columns.push_back(*col);
  }
  for (const auto& [call, state] : plan.calls) {
    const auto& arg = call.get_if<Expr::Aggregate>()->arg;
    if (arg.kind == AggArg::Kind::Star) {
      // An empty spec stands for the star, keeping arg_specs in step with calls.
      plan.arg_specs.emplace_back();
      continue;
    }
    auto col = plain_top_column(*arg.expr);
    if (!col) {
      plan.parallel = false;
      plan.arg_specs.emplace_back();
      continue;
    }
    // For SUM(a), MIN(b), MAX(a), COUNT(*) this gives arg_columns a, b and arg_specs 0, 1, 0,
    // empty.
    auto at = std::find(plan.arg_columns.begin(), plan.arg_columns.end(), *col);
    if (at == plan.arg_columns.end()) {
      plan.arg_columns.push_back(*col);
      // push_back may have moved the elements, so the iterator is taken again.
      at = plan.arg_columns.end() - 1;
    }
    plan.arg_specs.emplace_back(static_cast<std::size_t>(at - plan.arg_columns.begin()));
  }
  // The lists may be partly filled by now, and the sequential form does not read them.
  if (!plan.parallel) {
    plan.group_columns.clear();
    plan.arg_columns.clear();
    plan.arg_specs.clear();
  }
  return plan;
}

std::unique_ptr<ParFoldPart> StreamGroupFold::part(std::size_t index) {
  return std::make_unique<StreamGroupPart>(*this, index);
}

void StreamGroupFold::deliver(std::size_t index, GroupTable table) {
  // Workers finish in any order; the index stored with the table lets merge_into restore part
  // order.
  results_.lock()->emplace_back(index, std::move(table));
}

void StreamGroupFold::merge_into(GroupTable& into) {
  std::vector<std::pair<std::size_t, GroupTable>> parts;
  {
    // Must run after the workers have ended: a lock still held stops the thread instead of being
    // waited for. The tables are moved out, so this is meant to be called once.
    auto guard = results_.try_lock();
    if (!guard) throw base::ThreadStop("no panics hold the parts lock");
    parts = std::move(**guard);
  }
  // Merging by part index makes group order and the kept documents independent of which worker
  // finished first.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [index, table] : parts) merge_table(into, std::move(table));
}

PipeResult<void> fold_group_document(const Select& select, const GroupPlan& plan, GroupTable& table,
                                     Document row) {
  std::string key;
  // Without GROUP BY the key stays empty and finds the group made by empty_table.
  if (!select.group_by.empty()) {
    kvoril_types::value::Array values;
    values.reserve(select.group_by.size());
    for (const Expr& e : select.group_by) {
      Value v = KV_TRY(eval::eval(e, row));
      values.push_back(std::move(v));
    }
    std::vector<std::uint8_t> bytes;
    Value::from_array(std::move(values)).encode_value(bytes);
    key.assign(bytes.begin(), bytes.end());
  }
  GroupState* group = KV_TRY(group_for(plan, table, key));
  for (std::size_t i = 0; i < plan.calls.size(); ++i) {
    const auto& arg = plan.calls[i].first.get_if<Expr::Aggregate>()->arg;
    if (arg.kind == AggArg::Kind::Star) {
      group->states[i].fold(nullptr);
    } else {
      // A failure here leaves earlier states already folded with this row, so the table must be
      // dropped on error, as run_stream_group does.
      Value v = KV_TRY(eval::eval(*arg.expr, row));
      group->states[i].fold(&v);
    }
  }
  // Comes last because the row is moved away, and the arguments above are evaluated from it.
  if (!group->has_doc) KV_TRY(keep_document(*group, std::move(row)));
  return {};
}

PipeResult<ResultSet> finish_groups(const Select& select, const GroupPlan& plan, GroupTable table) {
  ResultSet out;
  out.columns = select_column_names(select);
  std::vector<ValueRow> keys;
  const bool orders = !select.order_by.empty();
  for (const std::string& key : table.keys) {
    auto it = table.map.find(key);
    if (it == table.map.end()) throw base::ThreadStop("listed group present");
    const GroupState& group = it->second;
    if (select.having) {
      // Puts the finished aggregate values into the expression; plain columns are then read from
      // the group's kept row, which is empty if no row matched.
      Expr having = KV_TRY(lower_aggregates_from_states(*select.having, plan.calls, group.states));
      // Tested before the select list, so a rejected group adds neither a row nor a sort key and
      // cannot fail on its items.
      if (!KV_TRY(eval::eval_predicate(having, group.doc))) continue;
    }
    ValueRow row;
    row.reserve(select.items.size());
    for (const auto& item : select.items) {
      Expr e = KV_TRY(lower_aggregates_from_states(item.expr, plan.calls, group.states));
      Value v = KV_TRY(eval::eval(e, group.doc));
      row.push_back(std::move(v));
    }
    // Sort keys are worked out from the group, not from the output row, so ORDER BY can use
    // something that is not selected. keys[i] belongs to out.rows[i].
    if (orders) {
      ValueRow order;
      order.reserve(select.order_by.size());
      for (const auto& k : select.order_by) {
        Expr e = KV_TRY(lower_aggregates_from_states(k.expr, plan.calls, group.states));
        Value v = KV_TRY(eval::eval(e, group.doc));
        order.push_back(std::move(v));
      }
      keys.push_back(std::move(order));
    }
    out.rows.push_back(std::move(row));
  }
  if (orders) {
    const std::vector<std::size_t> order = order_positions(keys, select.order_by);
    std::vector<ValueRow> sorted;
    sorted.reserve(order.size());
    // Positions 2, 0, 1 put the third row first. Rows are moved out, so each position may appear
    // once.
    for (std::size_t p : order) sorted.push_back(std::move(out.rows[p]));
    out.rows = std::move(sorted);
  }
  // Duplicates go after sorting and before OFFSET and LIMIT, so LIMIT 10 counts ten distinct rows.
  if (select.distinct) dedup_rows(out.rows);
  apply_offset_limit(out.rows, select.offset, select.limit);
  return out;
}

PipeResult<ResultSet> run_stream_group(const Select& select, Cluster& cluster,
                                       const GroupPlan& plan) {
  const Expr* filter = select.filter ? &*select.filter : nullptr;
  // Also the merge target of the parallel form, so the group of a statement without GROUP BY is
  // there whatever the parts deliver.
  GroupTable table = plan.empty_table();
  if (plan.parallel) {
    StreamGroupFold fold(plan);
    // On failure the function returns here and the tables delivered so far are discarded with
    // fold.
    KV_TRY(cluster.fold_rows_par(select.from, filter, &plan.projection, fold));
    fold.merge_into(table);
    return finish_groups(select, plan, std::move(table));
  }
  // Captures the table by reference, so it is valid just for the fold_rows call below.
  DocCallback callback = [&](Document row) -> PipeResult<void> {
    return fold_group_document(select, plan, table, std::move(row));
  };
  KV_TRY(cluster.fold_rows(select.from, filter, &plan.projection, callback));
  return finish_groups(select, plan, std::move(table));
}

}  // namespace kvoril_engine::exec
