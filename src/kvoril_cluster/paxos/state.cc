// PaxosState records, their keys, the store that holds them and the rows' CAS history.

#include "kvoril_cluster/paxos/state.h"

#include <system_error>

#include "kvoril_storage/engine.h"
#include "kvoril_storage/options.h"
#include "kvoril_types/codec.h"
#include "kvoril_types/slog.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::node {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::uint64_t kPaxosMemtableBytes = 4u << 20;
constexpr std::uint64_t kPaxosTtlMs = 3'600'000;

// Writes the low bytes of v, the most significant first: v = 0x0102 with bytes = 4 gives 00 00 01
// 02. Stamps use this order while the lengths beside them are little-endian, so the two helpers
// are not interchangeable.
void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Only the low 32 bits are written, so a length must be below 4 GiB to read back as itself.
void put_le32(Bytes& out, std::size_t v) {
  const auto low = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(low >> (8 * i)));
}
// A stamp takes exactly 12 bytes, 8 physical and 4 logical. The fixed offsets in decode and the
// 12-byte minimum in cas_history_of rest on that width.
void put_stamp(Bytes& out, Hlc h) {
  put_be(out, h.physical, 8);
  put_be(out, h.logical, 4);
}
// Does no bounds check: the caller must already know that at + bytes lies within b. The same holds
// for get_le32 and get_stamp.
std::uint64_t get_be(std::span<const std::uint8_t> b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | b[at + i];
  return v;
}
std::size_t get_le32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
Hlc get_stamp(std::span<const std::uint8_t> b, std::size_t at) {
  return Hlc{get_be(b, at, 8), static_cast<std::uint32_t>(get_be(b, at + 8, 4))};
}
// The range must already be checked against b, since subspan does not report one that runs past
// the end. Nullopt here means bad UTF-8, not a short buffer.
std::optional<std::string> utf8_at(std::span<const std::uint8_t> b, std::size_t at,
                                   std::size_t n) {
  auto part = b.subspan(at, n);
  if (!kvoril_types::codec::is_valid_utf8(part)) return std::nullopt;
  return std::string(part.begin(), part.end());
}

}  // namespace

// The size is 17 + n bytes without an accepted value and 49 + n + m + v with one, where n, m and v
// are the lengths of the promised node, the accepted node and the value. A change to the order or
// widths here must be matched by the offsets in decode.
Bytes PaxosState::encode() const {
  Bytes out;
  put_stamp(out, promised.stamp);
  put_le32(out, promised.node.size());
  out.insert(out.end(), promised.node.begin(), promised.node.end());
  out.push_back(accepted ? 1 : 0);
  if (accepted) {
    put_stamp(out, accepted->ballot_stamp);
    put_stamp(out, accepted->value_stamp);
    put_le32(out, accepted->node.size());
    out.insert(out.end(), accepted->node.begin(), accepted->node.end());
    put_le32(out, accepted->value.size());
    out.insert(out.end(), accepted->value.begin(), accepted->value.end());
  }
  return out;
}

std::optional<PaxosState> PaxosState::decode(std::span<const std::uint8_t> b) {
  const std::size_t len = b.size();
  // 16 bytes are the promised stamp and the length of its node id, the least needed to read n.
  if (len < 16) return std::nullopt;
  PaxosState s;
  s.promised.stamp = get_stamp(b, 0);
  const std::size_t n = get_le32(b, 12);
  // Tested by subtraction, which cannot wrap because len is at least 16. It also bounds n by the
  // record's size, which keeps sums such as 45 + n from overflowing.
  if (n > len - 16) return std::nullopt;
  auto id = utf8_at(b, 16, n);
  if (!id) return std::nullopt;
  s.promised.node = std::move(*id);
  // The id may fill the record to its end, leaving no flag byte to read at 16 + n.
  if (17 + n > len) return std::nullopt;
  if (b[16 + n] == 0) return s;
  // 45 is the 17 bytes up to and including the flag, two 12-byte stamps and the 4-byte length of
  // the accepted node.
  if (45 + n > len) return std::nullopt;
  Accepted a;
  a.ballot_stamp = get_stamp(b, 17 + n);
  a.value_stamp = get_stamp(b, 29 + n);
  const std::size_t m = get_le32(b, 41 + n);
  if (m > len - (45 + n)) return std::nullopt;
  auto node = utf8_at(b, 45 + n, m);
  if (!node) return std::nullopt;
  a.node = std::move(*node);
  // The value's own length takes the 4 bytes after the node. With n = 2 and m = 2 it sits at
  // offset 49 and the value starts at 53.
  if (49 + n + m > len) return std::nullopt;
  const std::size_t v = get_le32(b, 45 + n + m);
  if (v > len - (49 + n + m)) return std::nullopt;
  const auto value = b.subspan(49 + n + m, v);
  a.value.assign(value.begin(), value.end());
  s.accepted = std::move(a);
  return s;
}

// The length in front keeps different pairs apart: without it, table "ab" with key "c" and table
// "a" with key "bc" would share one record.
Bytes paxos_state_key(std::string_view table, std::span<const std::uint8_t> key) {
  Bytes out;
  put_le32(out, table.size());
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

std::vector<std::pair<Hlc, std::string>> cas_history_of(std::span<const std::uint8_t> row) {
  std::vector<std::pair<Hlc, std::string>> out;
  kvoril_types::codec::Cursor cursor(row);
  auto v = kvoril_types::codec::decode_value(cursor);
  if (!v) return out;
  const auto* doc = v->get_document();
  if (doc == nullptr) return out;
  const auto* field = doc->get(kCasHistoryField);
  const auto* list = field != nullptr ? field->get_array() : nullptr;
  if (list == nullptr) return out;
  for (const auto& e : *list) {
    const auto* bytes = e.get_bytes();
    // An entry is a 12-byte stamp followed by the id, which runs to the end of the bytes without a
    // length of its own. Exactly 12 bytes is therefore a valid entry with an empty id.
    if (bytes == nullptr || bytes->size() < 12) continue;
    const std::span<const std::uint8_t> b(*bytes);
    auto id = utf8_at(b, 12, b.size() - 12);
    if (!id) continue;
    out.emplace_back(get_stamp(b, 0), std::move(*id));
  }
  return out;
}

// ---- The store ----

std::unique_ptr<PaxosStore> PaxosStore::open(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return nullptr;
  const fs::path dir = *data_dir / "paxos";
  std::error_code ec;
  // The parent comes first on purpose. Creating "sst" first would create the parent as well, which
  // would then be found present and skipped without getting its permissions. A directory that
  // already exists keeps the mode it has.
  for (const fs::path& d : {dir, dir / "sst"}) {
    if (fs::is_directory(d, ec)) continue;
    fs::create_directories(d, ec);
    if (ec) return nullptr;
    // Acceptor state is the cluster's own: kept from other users of the machine.
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return nullptr;
  }
  kvoril_storage::engine::EngineOptions options;
  options.flush_threshold_bytes = kPaxosMemtableBytes;
  auto engine = kvoril_storage::engine::Engine::open_with_options(dir, std::move(options));
  if (!engine) return nullptr;
  (*engine)->set_ttl_ms(kPaxosTtlMs);
  (*engine)->digest().reset();
  return std::make_unique<PaxosStore>(std::move(*engine));
}

PaxosStore::PaxosStore(std::unique_ptr<kvoril_storage::engine::Engine> engine)
    : lock_("paxos engine") {
  lock_.lock()->engine = std::move(engine);
}

// Defined here, where engine.h makes Engine a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
PaxosStore::~PaxosStore() = default;

std::expected<PaxosState, std::string> PaxosStore::Session::load(
    std::string_view table, std::span<const std::uint8_t> key) {
  const Bytes k = paxos_state_key(table, key);
  auto got = inner_.engine->get(k);
  // Two levels of result: the outer one fails on a read error, the inner one is empty when there
  // is no record. Only the second may become the default state.
  if (!got) return std::unexpected("paxos state unavailable");
  if (!*got) return PaxosState{};
  auto state = PaxosState::decode(**got);
  if (!state) {
    // insert reports true only for a key not yet in the set, so a row that is asked for again and
    // again logs once. The session's lock guards the set.
    if (inner_.logged_corrupt.insert(k).second) {
      kvoril_types::slog::server_log("kvoril: paxos state corrupt for a row of table " +
                                     std::string(table) + " (" +
                                     std::to_string((*got)->size()) + " bytes); refusing it");
    }
    return std::unexpected("paxos state corrupt");
  }
  return std::move(*state);
}

std::expected<void, std::string> PaxosStore::Session::store(std::string_view table,
                                                            std::span<const std::uint8_t> key,
                                                            const PaxosState& state) {
  auto& engine = *inner_.engine;
  // The record is stamped by the engine's own clock, not by the ballot it holds.
  const Hlc stamp = engine.clock().now();
  auto commit = engine.append_buffered(paxos_state_key(table, key), stamp, state.encode());
  if (!commit) return std::unexpected("paxos state write failed");
  // The append is only buffered, so success is reported after the sync. Both failures give the
  // same text, and the caller cannot tell from it whether the append had been made.
  if (!engine.pending(*commit).sync()) return std::unexpected("paxos state write failed");
  return {};
}

}  // namespace kvoril_cluster::node
