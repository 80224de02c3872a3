#include "kvoril_engine/exec/read/join_stream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "base/result.h"
#include "base/sync.h"
#include "base/thread.h"
#include "kvoril_engine/eval/eval_impl.h"
#include "kvoril_engine/eval/functions_impl.h"
#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_engine/exec/read/join.h"
#include "kvoril_engine/exec/read/row_blocks.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/exec/read/stream_group.h"
#include "kvoril_engine/exec/read/stream_project.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_types/row_scan.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_sql::ast::BinaryOp;
using kvoril_sql::ast::JoinKind;
using Slots = std::vector<std::optional<Value>>;

// What one kept output row costs: its slots and the row around them, as a streamed projection.
constexpr std::uint64_t kSlotBytes = 48;
constexpr std::uint64_t kRowBytes = 128;
constexpr std::uint64_t kChargeBatch = 64 << 10;

// One side's columns of one row: names[i] has slots[i].
struct SideRow {
  const std::vector<std::string>* names;
  const std::optional<Value>* slots;

  const Value* get(std::string_view name) const {
    for (std::size_t i = 0; i < names->size(); ++i) {
      if ((*names)[i] == name) return slots[i] ? &*slots[i] : nullptr;
    }
    return nullptr;
  }
  const Value* get_path(std::string_view path) const {
    const std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) return get(path);
    const Value* head = get(path.substr(0, dot));
    if (head == nullptr || head->get_document() == nullptr) return nullptr;
    return head->get_document()->get_path(path.substr(dot + 1));
  }
};

const Value* inside(const Value* v, std::string_view path) {
  if (v == nullptr || path.empty()) return v;
  const Document* doc = v->get_document();
  return doc == nullptr ? nullptr : doc->get_path(path);
}

const Value* slot_value(const std::optional<Value>* slots, const std::optional<std::size_t>& at) {
  if (!at || !slots[*at]) return nullptr;
  return &*slots[*at];
}
// A left row read straight into values: a missing column holds Null.
const Value* slot_value(const Value* slots, const std::optional<std::size_t>& at) {
  return at ? &slots[*at] : nullptr;
}

// The value of a resolved column in a pair; `right` is null for an absent right side.
template <class LeftSlot>
const Value* read_pair_column(const JoinColumn& c, const LeftSlot* left,
                              const std::optional<Value>* right) {
  switch (c.kind) {
    case JoinColumn::Kind::Left:
      return inside(slot_value(left, c.left_slot), c.rest);
    case JoinColumn::Kind::Right:
      if (right != nullptr) return inside(slot_value(right, c.right_slot), c.rest);
      return inside(slot_value(left, c.left_slot), c.past_head);
    case JoinColumn::Kind::Either: {
      const Value* v = slot_value(left, c.left_slot);
      if (v == nullptr && right != nullptr) v = slot_value(right, c.right_slot);
      return inside(v, c.past_head);
    }
  }
  return nullptr;
}

const Value* read_column(const JoinColumn& c, const std::optional<Value>* left,
                         const std::optional<Value>* right) {
  return read_pair_column(c, left, right);
}

}  // namespace

// A joined pair read as its merged document: a binding name reads inside that side's row, any
// other name is the column of the first side that has it; an absent right side has no names.
class PairRow {
 public:
  PairRow(const JoinStreamPlan& plan, SideRow left, std::optional<SideRow> right)
      : plan_(plan), left_(left), right_(right) {}

  const Value* get(std::string_view name) const {
    if (const Value* v = left_.get(name)) return v;
    return right_ ? right_->get(name) : nullptr;
  }
  const Value* get_path(std::string_view path) const {
    const std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) return get(path);
    const std::string_view head = path.substr(0, dot);
    const std::string_view rest = path.substr(dot + 1);
    if (right_ && head == plan_.right.binding) return right_->get_path(rest);
    if (head == plan_.left.binding) return left_.get_path(rest);
    const Value* v = get(head);
    if (v == nullptr || v->get_document() == nullptr) return nullptr;
    return v->get_document()->get_path(rest);
  }

 private:
  const JoinStreamPlan& plan_;
  SideRow left_;
  std::optional<SideRow> right_;
};

}  // namespace kvoril_engine::exec

namespace kvoril_engine::eval {
template EvalResult eval<exec::PairRow>(const Expr&, const exec::PairRow&);
template std::expected<bool, EngineError> eval_predicate<exec::PairRow>(const Expr&,
                                                                        const exec::PairRow&);
}  // namespace kvoril_engine::eval

namespace kvoril_engine::exec {
namespace {

// Every column name the expression reads, whole (dotted paths included).
void column_names(const Expr& expr, std::vector<std::string>& out) {
  switch (expr.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Parameter:
      return;
    case Expr::Kind::Column:
      out.push_back(expr.get_if<Expr::Column>()->name);
      return;
    case Expr::Kind::Aggregate: {
      const auto& a = *expr.get_if<Expr::Aggregate>();
      if (a.arg.kind != kvoril_sql::ast::AggArg::Kind::Star) column_names(*a.arg.expr, out);
      return;
    }
    case Expr::Kind::Unary:
      column_names(*expr.get_if<Expr::Unary>()->expr, out);
      return;
    case Expr::Kind::Binary: {
      const auto& b = *expr.get_if<Expr::Binary>();
      column_names(*b.left, out);
      column_names(*b.right, out);
      return;
    }
    case Expr::Kind::IsNull:
      column_names(*expr.get_if<Expr::IsNull>()->expr, out);
      return;
    case Expr::Kind::InList: {
      const auto& in = *expr.get_if<Expr::InList>();
      column_names(*in.expr, out);
      for (const Expr& e : in.list) column_names(e, out);
      return;
    }
    case Expr::Kind::Between: {
      const auto& b = *expr.get_if<Expr::Between>();
      column_names(*b.expr, out);
      column_names(*b.lo, out);
      column_names(*b.hi, out);
      return;
    }
    case Expr::Kind::Like: {
      const auto& l = *expr.get_if<Expr::Like>();
      column_names(*l.expr, out);
      column_names(*l.pattern, out);
      return;
    }
    case Expr::Kind::Func:
      for (const Expr& e : expr.get_if<Expr::Func>()->args) column_names(e, out);
      return;
  }
}

void add_name(JoinSide& side, std::string_view name) {
  if (side.projection.emplace(name).second) side.names.emplace_back(name);
}

constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

// The distinct hash keys of the right side, open addressing sized once for every right row.
// A slot holds the first row of its key; `next` links the rows of one key in key order. A
// number's key is its 8 bytes held in the slot itself; other keys live apart in `arena_`, so a
// probe for a number touches one 16-byte slot.
class KeyTable {
 public:
  struct Key {
    JoinKeyKind kind = JoinKeyKind::None;
    std::uint64_t bits = 0;
    std::string other;
  };

  explicit KeyTable(std::size_t rows) {
    std::size_t cap = 16;
    while (cap < rows + rows / 4 + 1) cap *= 2;
    slots_.resize(cap);
  }

  // A table for right keys that are all whole numbers in a short range: a row list per number,
  // found by position. Probes in key order then read the table in order instead of at random.
  static std::optional<KeyTable> dense(std::int64_t low, std::int64_t high) {
    if (high < low || static_cast<std::uint64_t>(high - low) >= kNone) return std::nullopt;
    KeyTable t(0);
    t.slots_.clear();
    t.dense_ = true;
    t.low_ = low;
    t.high_ = high;
    t.direct_.assign(static_cast<std::size_t>(high - low) + 1, kNone);
    return t;
  }
  // The position of a number key in a dense table: none when it is not a whole number in range.
  std::optional<std::size_t> dense_at(const Key& key) const {
    if (key.kind != JoinKeyKind::Number) return std::nullopt;
    double x;
    std::memcpy(&x, &key.bits, sizeof x);
    if (!(x >= static_cast<double>(low_) && x <= static_cast<double>(high_))) return std::nullopt;
    const auto whole = static_cast<std::int64_t>(x);
    if (static_cast<double>(whole) != x) return std::nullopt;
    return static_cast<std::size_t>(whole - low_);
  }

  // The first row of the key, or kNoRow.
  std::size_t find(const Key& key) const {
    if (dense_) {
      const auto at = dense_at(key);
      if (!at || direct_[*at] == kNone) return kNoRow;
      return direct_[*at];
    }
    const Probe p = probe_of(key);
    for (std::size_t at = p.hash & mask();; at = (at + 1) & mask()) {
      const Slot& s = slots_[at];
      if (s.first == kNone) return kNoRow;
      if (matches(s, p, key)) return s.first;
    }
  }

  // Makes the row the first of its key; rows are added from the last to the first, so each
  // key's rows end up linked in key order.
  void push_front(const Key& key, std::size_t row, std::vector<std::size_t>& next) {
    if (dense_) {
      // Only keys that dense_at places are pushed into a dense table.
      const std::size_t at = *dense_at(key);
      if (direct_[at] != kNone) next[row] = direct_[at];
      direct_[at] = static_cast<std::uint32_t>(row);
      return;
    }
    const Probe p = probe_of(key);
    for (std::size_t at = p.hash & mask();; at = (at + 1) & mask()) {
      Slot& s = slots_[at];
      if (s.first == kNone) {
        s.word = p.word;
        s.first = static_cast<std::uint32_t>(row);
        s.key_at = kNumber;
        if (key.kind == JoinKeyKind::Other) {
          s.key_at = static_cast<std::uint32_t>(arena_.size());
          const auto n = static_cast<std::uint32_t>(key.other.size());
          arena_.append(reinterpret_cast<const char*>(&n), sizeof n);
          arena_.append(key.other);
        }
        return;
      }
      if (matches(s, p, key)) {
        next[row] = s.first;
        s.first = static_cast<std::uint32_t>(row);
        return;
      }
    }
  }

  // Rows and key bytes a table can index.
  static bool fits(std::size_t rows) { return rows < kNone; }
  bool arena_full(const Key& key) const { return arena_.size() + key.other.size() + 4 >= kNumber; }

 private:
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  static constexpr std::uint32_t kNumber = static_cast<std::uint32_t>(-1);
  struct Slot {
    std::uint64_t word = 0;  // a number's bits, else the hash of the key
    std::uint32_t first = kNone;
    std::uint32_t key_at = kNumber;  // where the key's length and bytes start in arena_
  };
  struct Probe {
    std::uint64_t hash;
    std::uint64_t word;
  };

  std::size_t mask() const { return slots_.size() - 1; }

  static Probe probe_of(const Key& key) {
    if (key.kind == JoinKeyKind::Number) {
      std::uint64_t h = key.bits * 0x9e3779b97f4a7c15ULL;
      h ^= h >> 29;
      h *= 0xff51afd7ed558ccdULL;
      return Probe{h ^ (h >> 32), key.bits};
    }
    const std::uint64_t h = KeyHash::hash(key.other);
    return Probe{h, h};
  }

  bool matches(const Slot& s, const Probe& p, const Key& key) const {
    if (s.word != p.word) return false;
    if (key.kind == JoinKeyKind::Number) return s.key_at == kNumber;
    if (s.key_at == kNumber) return false;
    std::uint32_t n;
    std::memcpy(&n, arena_.data() + s.key_at, sizeof n);
    return std::string_view(arena_).substr(s.key_at + sizeof n, n) == key.other;
  }

  std::vector<Slot> slots_;
  std::string arena_;
  bool dense_ = false;
  std::int64_t low_ = 0;
  std::int64_t high_ = 0;
  std::vector<std::uint32_t> direct_;  // per number from low_: its first row, or kNone
};

// Rows of `width` slots in blocks of a fixed number of rows: adding a row never moves the
// others, so a large side is neither copied while it grows nor held twice.
class SlotRows {
 public:
  static constexpr std::size_t kBlockRows = 4096;

  explicit SlotRows(std::size_t width = 0) : width_(width) {}

  // Moves the row's `width` values in.
  void push(std::optional<Value>* row) {
    if (count_ % kBlockRows == 0) blocks_.emplace_back().reserve(kBlockRows * width_);
    for (std::size_t i = 0; i < width_; ++i) blocks_.back().push_back(std::move(row[i]));
    ++count_;
  }
  std::size_t size() const { return count_; }
  const std::optional<Value>* row(std::size_t i) const {
    return blocks_[i / kBlockRows].data() + (i % kBlockRows) * width_;
  }
  std::optional<Value>* row(std::size_t i) {
    return blocks_[i / kBlockRows].data() + (i % kBlockRows) * width_;
  }

 private:
  std::size_t width_;
  std::size_t count_ = 0;
  std::vector<Slots> blocks_;
};

// The right rows' slots and the rows of each hash key.
struct BuildSide {
  std::size_t width = 0;
  std::size_t count = 0;
  SlotRows rows;
  std::vector<std::size_t> next;  // the following row of the same key, or kNoRow
  KeyTable keys{0};
  std::vector<std::size_t> loose;  // rows whose key every left row meets, ascending

  const std::optional<Value>* row(std::size_t i) const { return rows.row(i); }
};

// Tries every right row a left row may meet, in key order, and says whether one matched: the
// rows of its hash key merged with the loose rows, or every row when the left key is unusable
// (`key` nullptr), as the ON comparison then decides alone.
template <typename TryPair>
PipeResult<bool> try_candidates(const BuildSide& build, const KeyTable::Key* key,
                                TryPair&& try_pair) {
  bool matched = false;
  if (key == nullptr) {
    for (std::size_t i = 0; i < build.count; ++i) {
      if (KV_TRY(try_pair(i))) matched = true;
    }
    return matched;
  }
  std::size_t i = build.keys.find(*key);
  if (build.loose.empty()) {
    for (; i != kNoRow; i = build.next[i]) {
      if (KV_TRY(try_pair(i))) matched = true;
    }
    return matched;
  }
  auto loose = build.loose.begin();
  while (i != kNoRow || loose != build.loose.end()) {
    std::size_t at;
    if (loose != build.loose.end() && (i == kNoRow || *loose < i)) {
      at = *loose++;
    } else {
      at = i;
      i = build.next[i];
    }
    if (KV_TRY(try_pair(at))) matched = true;
  }
  return matched;
}

PipeResult<void> fill_from(const std::vector<std::string>& names, RawRow& raw, Slots& slots) {
  if (auto* bytes = std::get_if<std::span<const std::uint8_t>>(&raw)) {
    auto reserved = Value::scan_fields_into(*bytes, names, slots);
    if (!reserved) {
      return std::unexpected(EngineError::constraint("corrupt row: " + reserved.error().detail()));
    }
    if (*reserved) {
      return std::unexpected(
          EngineError::constraint("raw join scan delivered a reserved-field row as bytes"));
    }
    return {};
  }
  const Document& doc = std::get<Document>(raw);
  slots.assign(names.size(), std::nullopt);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (const Value* v = doc.get(names[i])) slots[i] = *v;
  }
  return {};
}

// A dense key table when every right key is a whole number within 2^53 and their range is at
// most a few times the row count (ids, mostly); none otherwise.
std::optional<KeyTable> dense_keys(const JoinStreamPlan& plan, const BuildSide& build) {
  constexpr double kExact = 9007199254740992.0;  // 2^53: whole doubles up to it are exact
  std::int64_t low = 0, high = 0;
  std::size_t keyed = 0;
  std::uint64_t bits = 0;
  std::string other;
  for (std::size_t at = 0; at < build.count; ++at) {
    const Value* k = read_column(plan.right_key_column, nullptr, build.row(at));
    if (k == nullptr || join_key_is_loose(*k)) continue;
    const JoinKeyKind kind = join_hash_key_parts(*k, bits, other);
    if (kind == JoinKeyKind::None) continue;
    if (kind != JoinKeyKind::Number) return std::nullopt;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!(x >= -kExact && x <= kExact) || x != static_cast<double>(static_cast<std::int64_t>(x))) {
      return std::nullopt;
    }
    const auto whole = static_cast<std::int64_t>(x);
    low = keyed == 0 ? whole : std::min(low, whole);
    high = keyed == 0 ? whole : std::max(high, whole);
    ++keyed;
  }
  if (keyed == 0 || static_cast<std::uint64_t>(high - low) > 4 * std::uint64_t{keyed} + 1024) {
    return std::nullopt;
  }
  return KeyTable::dense(low, high);
}

// The right rows of consecutive key ranges, read on several workers when the right table is
// large enough for a parallel fold; chunks are joined in key order.
class BuildFold final : public ParFold {
 public:
  using Chunk = SlotRows;
  explicit BuildFold(const JoinStreamPlan& plan) : plan_(plan) {}
  std::unique_ptr<ParFoldPart> part(std::size_t index) override;
  bool retains() const override { return true; }

  const JoinStreamPlan& plan() const { return plan_; }
  // Drops the rows when a stopped worker poisoned the lock.
  void deliver(std::size_t index, Chunk chunk) {
    auto guard = chunks_.try_lock();
    if (!guard) return;
    (*guard)->emplace_back(index, std::move(chunk));
  }
  // Every chunk's rows in key order, once every worker has ended.
  void take_into(BuildSide& build) {
    std::vector<std::pair<std::size_t, Chunk>> chunks;
    {
      auto guard = chunks_.try_lock();
      if (!guard) throw base::ThreadStop("no panics hold the join build lock");
      chunks = std::move(**guard);
    }
    std::sort(chunks.begin(), chunks.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    if (chunks.size() == 1) {
      build.rows = std::move(chunks[0].second);
    } else {
      build.rows = SlotRows(build.width);
      for (auto& [index, rows] : chunks) {
        for (std::size_t i = 0; i < rows.size(); ++i) build.rows.push(rows.row(i));
        rows = SlotRows();
      }
    }
    build.count = build.rows.size();
  }

 private:
  const JoinStreamPlan& plan_;
  base::Mutex<std::vector<std::pair<std::size_t, Chunk>>> chunks_{"join build parts"};
};

class BuildPart final : public ParFoldPart {
 public:
  BuildPart(BuildFold& fold, std::size_t index)
      : fold_(fold), index_(index), chunk_(fold.plan().right.names.size()) {}

  PipeResult<void> row(RawRow raw) override {
    const std::vector<std::string>& names = fold_.plan().right.names;
    // A stored row costs its stored size; a row that came decoded, what a kept row costs.
    const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&raw);
    pending_ += bytes != nullptr ? bytes->size() : kRowBytes + kSlotBytes * names.size();
    if (pending_ >= kChargeBatch) {
      KV_TRY(scan_meter::charge_bytes(pending_));
      pending_ = 0;
    }
    KV_TRY(fill_from(names, raw, scratch_));
    chunk_.push(scratch_.data());
    return {};
  }

  PipeResult<void> done(std::uint64_t) override {
    KV_TRY(scan_meter::charge_bytes(pending_));
    pending_ = 0;
    fold_.deliver(index_, std::move(chunk_));
    return {};
  }

 private:
  BuildFold& fold_;
  std::size_t index_;
  Slots scratch_;
  BuildFold::Chunk chunk_;
  std::uint64_t pending_ = 0;  // bytes read but not yet charged
};

std::unique_ptr<ParFoldPart> BuildFold::part(std::size_t index) {
  return std::make_unique<BuildPart>(*this, index);
}

// None when the right side is too large for the key table's 32-bit row numbers.
PipeResult<std::optional<BuildSide>> build_right(const JoinStreamPlan& plan, Cluster& cluster) {
  BuildSide build;
  build.width = plan.right.names.size();
  BuildFold fold(plan);
  KV_TRY(cluster.fold_rows_par(plan.right.table, nullptr, &plan.right.projection, fold));
  fold.take_into(build);
  if (!KeyTable::fits(build.count)) return std::optional<BuildSide>();
  build.next.assign(build.count, kNoRow);
  if (auto dense = dense_keys(plan, build)) {
    build.keys = std::move(*dense);
  } else {
    build.keys = KeyTable(build.count);
  }
  KeyTable::Key hash_key;
  for (std::size_t at = build.count; at-- > 0;) {
    const Value* k = read_column(plan.right_key_column, nullptr, build.row(at));
    if (k == nullptr) continue;
    if (join_key_is_loose(*k)) {
      build.loose.push_back(at);
      continue;
    }
    hash_key.kind = join_hash_key_parts(*k, hash_key.bits, hash_key.other);
    if (hash_key.kind == JoinKeyKind::None) continue;
    if (build.keys.arena_full(hash_key)) return std::optional<BuildSide>();
    build.keys.push_front(hash_key, at, build.next);
  }
  std::reverse(build.loose.begin(), build.loose.end());
  return std::optional<BuildSide>(std::move(build));
}

// An ON that is one comparison of two columns, decided without copying either value.
const Expr::Binary* column_comparison(const Expr& on) {
  const auto* b = on.get_if<Expr::Binary>();
  if (b == nullptr || b->left->get_if<Expr::Column>() == nullptr ||
      b->right->get_if<Expr::Column>() == nullptr) {
    return nullptr;
  }
  switch (b->op) {
    case BinaryOp::Eq:
    case BinaryOp::NotEq:
    case BinaryOp::Lt:
    case BinaryOp::LtEq:
    case BinaryOp::Gt:
    case BinaryOp::GtEq:
      return b;
    default:
      return nullptr;
  }
}

const Value& or_null(const Value* v) {
  static const Value kNull;
  return v != nullptr ? *v : kNull;
}

// One part's kept rows: the ORDER BY values (only with an ORDER BY) and the projected values.
struct Kept {
  RowBlocks order;
  RowBlocks values;
};

class JoinFold;

// Joins the left rows of one key range with the built right side.
class JoinPart final : public ParFoldPart {
 public:
  JoinPart(JoinFold& fold, std::size_t index);
  PipeResult<void> row(RawRow raw) override;
  PipeResult<void> done(std::uint64_t) override;

 private:
  PipeResult<void> keep(const PairRow& pair, const std::optional<Value>* left,
                        const std::optional<Value>* right);
  PipeResult<bool> try_pair(const SideRow& left, std::size_t right);

  JoinFold& fold_;
  std::size_t index_;
  Slots slots_;
  KeyTable::Key key_;
  Kept kept_;
  std::uint64_t pending_ = 0;  // bytes kept but not yet charged
};

class JoinFold final : public ParFold {
 public:
  JoinFold(const Select& select, const JoinStreamPlan& plan, const BuildSide& build)
      : select_(select),
        plan_(plan),
        build_(build),
        on_comparison_(column_comparison(*select.joins[0].on)) {}
  std::unique_ptr<ParFoldPart> part(std::size_t index) override;
  bool retains() const override { return true; }

  const Select& select() const { return select_; }
  const JoinStreamPlan& plan() const { return plan_; }
  const BuildSide& build() const { return build_; }
  const Expr::Binary* on_comparison() const { return on_comparison_; }

  // Drops the rows when a stopped worker poisoned the lock.
  void deliver(std::size_t index, Kept rows) {
    auto guard = parts_.try_lock();
    if (!guard) return;
    (*guard)->emplace_back(index, std::move(rows));
  }

  // The parts' rows in part order (after every worker has ended), with their ORDER BY values.
  std::vector<StreamEntry> combine() {
    auto parts = take_parts();
    std::size_t total = 0;
    for (const auto& p : parts) total += p.second.values.size();
    std::vector<StreamEntry> out;
    out.reserve(total);
    for (auto& [index, rows] : parts) {
      const std::size_t first = out.size();
      rows.values.drain([&out](ValueRow v) {
        out.push_back(StreamEntry{ValueRow{}, out.size(), std::move(v)});
      });
      std::size_t at = first;
      rows.order.drain([&out, &at](ValueRow keys) { out[at++].order = std::move(keys); });
    }
    return out;
  }

  // The parts' projected rows in part order.
  std::vector<ValueRow> combine_values() {
    auto parts = take_parts();
    std::size_t total = 0;
    for (const auto& p : parts) total += p.second.values.size();
    std::vector<ValueRow> out;
    out.reserve(total);
    advise_huge_pages(out.data(), total * sizeof(ValueRow));
    for (auto& [index, rows] : parts) rows.values.move_to(out);
    return out;
  }

 private:
  const Select& select_;
  const JoinStreamPlan& plan_;
  const BuildSide& build_;
  std::vector<std::pair<std::size_t, Kept>> take_parts() {
    std::vector<std::pair<std::size_t, Kept>> parts;
    {
      auto guard = parts_.try_lock();
      if (!guard) throw base::ThreadStop("no panics hold the join parts lock");
      parts = std::move(**guard);
    }
    std::sort(parts.begin(), parts.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return parts;
  }

  const Expr::Binary* on_comparison_;
  base::Mutex<std::vector<std::pair<std::size_t, Kept>>> parts_{"join fold parts"};
};

JoinPart::JoinPart(JoinFold& fold, std::size_t index) : fold_(fold), index_(index) {}

PipeResult<void> JoinPart::keep(const PairRow& pair, const std::optional<Value>* left,
                                const std::optional<Value>* right) {
  const Select& s = fold_.select();
  if (s.filter && !KV_TRY(eval::eval_predicate(*s.filter, pair))) return {};
  // Charged in batches: workers share one byte counter, and the outcome is the same since the
  // total only grows and the rest is charged when the part ends.
  pending_ += kRowBytes + kSlotBytes * (s.items.size() + s.order_by.size());
  if (pending_ >= kChargeBatch) {
    KV_TRY(scan_meter::charge_bytes(pending_));
    pending_ = 0;
  }
  if (!s.order_by.empty()) {
    ValueRow order;
    order.reserve(s.order_by.size());
    for (const auto& key : s.order_by) order.push_back(KV_TRY(eval::eval(key.expr, pair)));
    kept_.order.push_back(std::move(order));
  }
  ValueRow values;
  values.reserve(s.items.size());
  const auto& columns = fold_.plan().item_columns;
  for (std::size_t i = 0; i < s.items.size(); ++i) {
    const auto& item = s.items[i];
    if (columns[i]) {
      values.push_back(or_null(read_column(*columns[i], left, right)));
    } else {
      values.push_back(KV_TRY(eval::eval(item.expr, pair)));
    }
  }
  kept_.values.push_back(std::move(values));
  return {};
}

PipeResult<bool> JoinPart::try_pair(const SideRow& left, std::size_t right) {
  const JoinStreamPlan& plan = fold_.plan();
  const PairRow pair(plan, left, SideRow{&plan.right.names, fold_.build().row(right)});
  if (const Expr::Binary* cmp = fold_.on_comparison()) {
    const auto& [a, b] = *plan.on_operands;
    const std::optional<Value>* r = fold_.build().row(right);
    const auto truth = eval::eval_comparison(cmp->op, or_null(read_column(a, left.slots, r)),
                                             or_null(read_column(b, left.slots, r)));
    if (!truth || !*truth) return false;
  } else if (!KV_TRY(eval::eval_predicate(*fold_.select().joins[0].on, pair))) {
    return false;
  }
  KV_TRY(keep(pair, left.slots, fold_.build().row(right)));
  return true;
}

PipeResult<void> JoinPart::row(RawRow raw) {
  const JoinStreamPlan& plan = fold_.plan();
  const BuildSide& build = fold_.build();
  KV_TRY(fill_from(plan.left.names, raw, slots_));
  const SideRow left{&plan.left.names, slots_.data()};
  // The key as the joined row so far names it; a left row without a usable key meets every
  // right row, as the ON condition may still hold through another column of the same name.
  const Value* v = read_column(plan.left_key_column, slots_.data(), nullptr);
  const bool keyed = v != nullptr && !join_key_is_loose(*v);
  if (keyed) key_.kind = join_hash_key_parts(*v, key_.bits, key_.other);
  const bool matched = KV_TRY(try_candidates(
      build, keyed && key_.kind != JoinKeyKind::None ? &key_ : nullptr,
      [&](std::size_t at) { return try_pair(left, at); }));
  if (plan.outer && !matched)
    KV_TRY(keep(PairRow(plan, left, std::nullopt), slots_.data(), nullptr));
  return {};
}

PipeResult<void> JoinPart::done(std::uint64_t) {
  KV_TRY(scan_meter::charge_bytes(pending_));
  pending_ = 0;
  fold_.deliver(index_, std::move(kept_));
  return {};
}

// Joins the left rows of one key range when every output value and the ON comparison read a
// column of one side (JoinStreamPlan::direct): a left row's columns are decoded once from its
// stored bytes into plain values, and only a matching pair builds a row.
class DirectJoinPart final : public ParFoldPart {
 public:
  DirectJoinPart(JoinFold& fold, std::size_t index)
      : fold_(fold),
        index_(index),
        scratch_(fold.plan().left.names.size()),
        row_cost_(kRowBytes + kSlotBytes * fold.select().items.size()) {}

  PipeResult<void> row(RawRow raw) override {
    const JoinStreamPlan& plan = fold_.plan();
    const BuildSide& build = fold_.build();
    KV_TRY(fill(raw));
    const Value* left = scratch_.data();
    const Value* v = read_pair_column(plan.left_key_column, left, nullptr);
    const bool keyed = v != nullptr && !join_key_is_loose(*v);
    if (keyed) key_.kind = join_hash_key_parts(*v, key_.bits, key_.other);
    const bool matched = KV_TRY(try_candidates(
        build, keyed && key_.kind != JoinKeyKind::None ? &key_ : nullptr,
        [&](std::size_t at) { return try_pair(left, at); }));
    if (plan.outer && !matched) KV_TRY(keep(left, nullptr));
    for (Value& slot : scratch_) slot = Value();
    return {};
  }

  PipeResult<void> done(std::uint64_t) override {
    KV_TRY(scan_meter::charge_bytes(pending_));
    pending_ = 0;
    fold_.deliver(index_, std::move(kept_));
    return {};
  }

 private:
  // The left row's columns into scratch_, which holds Null on entry.
  PipeResult<void> fill(RawRow& raw) {
    const std::vector<std::string>& names = fold_.plan().left.names;
    if (auto* bytes = std::get_if<std::span<const std::uint8_t>>(&raw)) {
      auto reserved = kvoril_types::codec::scan_fields_row(*bytes, names, scratch_);
      if (!reserved) {
        return std::unexpected(
            EngineError::constraint("corrupt row: " + reserved.error().detail()));
      }
      if (*reserved) {
        return std::unexpected(
            EngineError::constraint("raw join scan delivered a reserved-field row as bytes"));
      }
      return {};
    }
    const Document& doc = std::get<Document>(raw);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (const Value* v = doc.get(names[i])) scratch_[i] = *v;
    }
    return {};
  }

  PipeResult<bool> try_pair(const Value* left, std::size_t right) {
    const JoinStreamPlan& plan = fold_.plan();
    const auto& [a, b] = *plan.on_operands;
    const std::optional<Value>* r = fold_.build().row(right);
    const Value& x = or_null(read_pair_column(a, left, r));
    const Value& y = or_null(read_pair_column(b, left, r));
    const BinaryOp op = fold_.on_comparison()->op;
    const std::int64_t* xi = x.get_int();
    const std::int64_t* yi = y.get_int();
    if (op == BinaryOp::Eq && xi != nullptr && yi != nullptr) {
      if (*xi != *yi) return false;
    } else {
      const auto truth = eval::eval_comparison(op, x, y);
      if (!truth || !*truth) return false;
    }
    KV_TRY(keep(left, r));
    return true;
  }

  PipeResult<void> keep(const Value* left, const std::optional<Value>* right) {
    // Charged in batches, as JoinPart::keep does.
    pending_ += row_cost_;
    if (pending_ >= kChargeBatch) {
      KV_TRY(scan_meter::charge_bytes(pending_));
      pending_ = 0;
    }
    const auto& columns = fold_.plan().item_columns;
    ValueRow values;
    values.reserve(columns.size());
    for (const auto& c : columns) values.push_back(or_null(read_pair_column(*c, left, right)));
    kept_.values.push_back(std::move(values));
    return {};
  }

  JoinFold& fold_;
  std::size_t index_;
  std::vector<Value> scratch_;
  std::uint64_t row_cost_;
  KeyTable::Key key_;
  Kept kept_;
  std::uint64_t pending_ = 0;  // bytes kept but not yet charged
};

std::unique_ptr<ParFoldPart> JoinFold::part(std::size_t index) {
  if (plan_.direct) return std::make_unique<DirectJoinPart>(*this, index);
  return std::make_unique<JoinPart>(*this, index);
}

}  // namespace

namespace {

std::optional<std::size_t> slot_of(const JoinSide& side, std::string_view name) {
  auto at = std::find(side.names.begin(), side.names.end(), name);
  if (at == side.names.end()) return std::nullopt;
  return static_cast<std::size_t>(at - side.names.begin());
}

// `name` as PairRow::get_path reads it, against the plan's final slot lists.
JoinColumn resolve_column(const JoinStreamPlan& plan, std::string_view name) {
  JoinColumn c;
  const std::size_t dot = name.find('.');
  const std::string_view head = name.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  const std::size_t inner_dot = rest.find('.');
  const std::string_view inner = rest.substr(0, inner_dot);
  const std::string_view deeper =
      inner_dot == std::string_view::npos ? "" : rest.substr(inner_dot + 1);
  if (dot != std::string_view::npos && head == plan.right.binding) {
    c.kind = JoinColumn::Kind::Right;
    c.right_slot = slot_of(plan.right, inner);
    c.rest = deeper;
    c.left_slot = slot_of(plan.left, head);
    c.past_head = rest;
  } else if (dot != std::string_view::npos && head == plan.left.binding) {
    c.kind = JoinColumn::Kind::Left;
    c.left_slot = slot_of(plan.left, inner);
    c.rest = deeper;
  } else {
    c.kind = JoinColumn::Kind::Either;
    c.left_slot = slot_of(plan.left, head);
    c.right_slot = slot_of(plan.right, head);
    c.past_head = rest;
  }
  return c;
}

}  // namespace

std::optional<JoinStreamPlan> plan_join_stream(const Select& s) {
  if (s.joins.size() != 1 || !s.set_ops.empty() || s.nearest || s.rrf || s.rerank || s.after ||
      s.having || s.group_top || is_grouped(s)) {
    return std::nullopt;
  }
  const auto& clause = s.joins[0];
  if ((clause.kind != JoinKind::Inner && clause.kind != JoinKind::Left) || !clause.on) {
    return std::nullopt;
  }
  JoinStreamPlan plan;
  plan.outer = clause.kind == JoinKind::Left;
  plan.left.table = s.from;
  plan.left.binding = binding_name(s.from, s.from_alias);
  plan.right.table = clause.table;
  plan.right.binding = binding_name(clause.table, clause.alias);
  // Names that functions read from the row itself start with '_'; a binding never shadows them.
  if (plan.left.binding == plan.right.binding || plan.left.binding.starts_with('_') ||
      plan.right.binding.starts_with('_')) {
    return std::nullopt;
  }
  auto pair = equi_key_paths::key_pair(*clause.on, plan.right.binding);
  if (!pair) return std::nullopt;
  plan.left_key = pair->first;
  plan.right_key = pair->second;

  const bool cut = (s.limit || s.offset) && !s.distinct;
  std::vector<std::string> names;
  for (const auto& item : s.items) {
    if (item.is_wildcard()) return std::nullopt;
    if (cut && !item.expr.is<Expr::Column>()) return std::nullopt;
    column_names(item.expr, names);
  }
  for (const auto& key : s.order_by) {
    if (contains_aggregate(key.expr)) return std::nullopt;
    column_names(key.expr, names);
  }
  if (s.filter) column_names(*s.filter, names);
  column_names(*clause.on, names);
  for (const std::string& name : names) {
    const std::size_t dot = name.find('.');
    const std::string_view head = std::string_view(name).substr(0, dot);
    // A whole row as a value is what the merged document gives and this path does not.
    if (dot == std::string::npos && (head == plan.left.binding || head == plan.right.binding)) {
      return std::nullopt;
    }
    const std::string_view rest =
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
    const std::string_view inner = rest.substr(0, rest.find('.'));
    if (head == plan.left.binding) {
      // The left row is always there.
      add_name(plan.left, inner);
    } else if (head == plan.right.binding) {
      add_name(plan.right, inner);
      // A padded row has no right binding: the name is then a left column.
      if (plan.outer) add_name(plan.left, head);
    } else {
      add_name(plan.left, head);
      add_name(plan.right, head);
    }
  }
  plan.left_key_column = resolve_column(plan, plan.left_key);
  if (const Expr::Binary* cmp = column_comparison(*clause.on)) {
    plan.on_operands.emplace(resolve_column(plan, cmp->left->get_if<Expr::Column>()->name),
                             resolve_column(plan, cmp->right->get_if<Expr::Column>()->name));
  }
  for (const auto& item : s.items) {
    if (const auto* col = item.expr.get_if<Expr::Column>()) {
      plan.item_columns.push_back(resolve_column(plan, col->name));
    } else {
      plan.item_columns.emplace_back();
    }
  }
  plan.right_key_column = resolve_column(plan, plan.right.binding + "." + plan.right_key);
  auto one_side = [](const JoinColumn& c) { return c.kind != JoinColumn::Kind::Either; };
  plan.direct = !s.filter && s.order_by.empty() && plan.on_operands &&
                one_side(plan.on_operands->first) && one_side(plan.on_operands->second) &&
                std::all_of(plan.item_columns.begin(), plan.item_columns.end(),
                            [&](const auto& c) { return c && one_side(*c); });
  return plan;
}

PipeResult<ResultSet> run_join_stream(const Select& select, Cluster& cluster,
                                      const JoinStreamPlan& plan) {
  auto built = build_right(plan, cluster);
  if (!built) {
    // The gathered join reads the left table first: a missing left table is the error it gives.
    if (built.error().kind() == EngineError::Kind::TableNotFound) {
      KV_TRY(cluster.primary_key(plan.left.table));
    }
    return std::unexpected(std::move(built).error());
  }
  if (!*built) {
    std::vector<Document> docs = KV_TRY(gather_join_docs(select, cluster));
    return project(select, std::move(docs), join_hidden_keys(select));
  }
  const BuildSide& build = **built;
  JoinFold fold(select, plan, build);
  KV_TRY(cluster.fold_rows_par(plan.left.table, nullptr, &plan.left.projection, fold));
  if (!select.order_by.empty()) return finish_rows_streaming(select, false, fold.combine());
  ResultSet out;
  out.columns = select_column_names(select);
  out.rows = fold.combine_values();
  if (select.distinct) dedup_rows(out.rows);
  apply_offset_limit(out.rows, select.offset, select.limit);
  return out;
}

}  // namespace kvoril_engine::exec
