/*
 * Keeps a crash-proof list of index upkeep still due, held in memory as a map from entry to a done
 * flag and on disk as a base file plus a journal. record_owed puts an entry in the map and then in
 * the journal, owed_task_applied sets its flag, and prune_owed drops flagged entries once the
 * indexes have committed past them. persist_owed folds the map into the base and removes the
 * journal. At open, rename_owed_file must run before recover_owed, which reads both files, derives
 * the entries again and refills the map.
 */
#include "kvoril_engine/exec/write/owed.h"

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/result.h"
#include "kvoril_engine/exec/db/fs_errors.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_engine::exec {
namespace {

constexpr const char* kOwedFile = "applier.owed";
constexpr const char* kOwedTemp = "applier.owed.tmp";
// One entry per line, appended as late rows arrive, so that owing a row costs one append and one
// flush rather than a rewrite of every entry still held (a long hint replay holds many until the
// vector checkpoint). Folded into the base file once it outgrows what the entries need.
constexpr const char* kOwedLog = "applier.owed.log";
// Below this size (65536 bytes) the journal is not folded, however few entries are held, so small
// sets don't cause constant rewrites.
constexpr std::uint64_t kFoldMinBytes = 64u << 10;
// Takes over from the minimum above 256 entries: 1000 entries let the journal reach 256000 bytes
// before a fold.
constexpr std::uint64_t kFoldBytesPerEntry = 256;

// High nibble first, in lowercase: byte 0x6b gives digits 6 and 11, so "6b".
std::string to_hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reverses to_hex. An odd length or a non-hex character gives none, while an empty string gives an
// empty key.
std::optional<Bytes> from_hex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

EResult<void> persist_owed(Database& db) {
  std::vector<OwedKey> keys;
  // The done flag is not written: an entry found on disk at open is derived again whether or not
  // its task had run.
  for (const auto& [k, done] : db.owed_upkeep_mut()) keys.push_back(k);
  std::string text;
  try {
    text = encode_owed(keys);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(EngineError::constraint(std::string("owed upkeep encode: ") + e.what()));
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The base must be replaced before the journal is removed; the other way round, a crash in
  // between would lose entries held only in the journal.
  auto replaced = kvoril_storage::posfile::replace_file_durably(
      db.fs(), db.data_dir() / kOwedFile, db.data_dir() / kOwedTemp, bytes, 0600);
  if (!replaced) return std::unexpected(io_error_of(replaced.error()));
  // The base now holds every entry: a journal that outlives a crash here only repeats some.
  if (auto removed = db.fs().remove_file(db.data_dir() / kOwedLog);
      !removed && !is_not_found(removed.error())) {
    return std::unexpected(io_error_of(removed.error()));
  }
  return {};
}

namespace {

// True while search or vectors hold an uncommitted change whose stamp is not above this one. With
// stamp 10, a lowest uncommitted of 7 or 10 gives true, 12 gives false, and an index with nothing
// uncommitted does not count.
bool uncommitted_at_or_below(const Database& db, const std::string& table, Hlc stamp) {
  for (auto lowest : {db.layers().search->lowest_uncommitted(table),
                      db.layers().vectors->lowest_uncommitted(table)}) {
    if (lowest && !(stamp < *lowest)) return true;
  }
  return false;
}

}  // namespace

std::string encode_owed(const std::vector<OwedKey>& entries) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& [table, key, stamp] : entries) {
    // Keys are raw bytes, which JSON strings cannot carry unless they are valid UTF-8, hence the
    // hex. A table name that is not valid UTF-8 still makes dump throw, so callers catch it.
    arr.push_back(nlohmann::json::array({table, to_hex(key), stamp.physical, stamp.logical}));
  }
  return arr.dump();
}

std::optional<std::vector<OwedKey>> decode_owed(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<OwedKey> out;
  for (const auto& e : j) {
    if (!e.is_array() || e.size() != 4 || !e[0].is_string() || !e[1].is_string() ||
        !e[2].is_number_unsigned() || !e[3].is_number_unsigned()) {
      return std::nullopt;
    }
    // Read as 64 bits first, so that 4294967296 is refused rather than cut down to 0.
    const auto logical = e[3].get<std::uint64_t>();
    if (logical > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto key = from_hex(e[1].get<std::string>());
    if (!key) return std::nullopt;
    out.emplace_back(e[0].get<std::string>(), std::move(*key),
                     Hlc{e[2].get<std::uint64_t>(), static_cast<std::uint32_t>(logical)});
  }
  return out;
}

namespace {

// Appends one entry to the journal and flushes it. A line left torn by a failed write is closed
// by the next append, so it spoils only itself.
EResult<void> append_owed(Database& db, const OwedKey& entry) {
  namespace posfile = kvoril_storage::posfile;
  std::string line;
  try {
    line = encode_owed({entry});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(EngineError::constraint(std::string("owed upkeep encode: ") + e.what()));
  }
  // Strips the outer brackets, so [["t","6b",5,0]] becomes ["t","6b",5,0] and a newline. Compact
  // dump escapes newlines inside strings, so an entry cannot span two lines.
  line = line.substr(1, line.size() - 2) + "\n";
  auto& fs = db.fs();
  auto file = fs.open(db.data_dir() / kOwedLog, posfile::OpenOptions::read_write_create(0600));
  if (!file) return std::unexpected(io_error_of(file.error()));
  auto len = (*file)->len();
  if (!len) return std::unexpected(io_error_of(len.error()));
  // Folding stands in for the append: persist_owed writes the whole map, so the caller must have
  // put the entry there already.
  if (*len > std::max<std::uint64_t>(kFoldMinBytes,
                                     kFoldBytesPerEntry * db.owed_upkeep_mut().size())) {
    return persist_owed(db);
  }
  if (*len > 0) {
    std::uint8_t last = 0;
    if (auto r = posfile::read_exact_at(**file, {&last, 1}, *len - 1); !r)
      return std::unexpected(io_error_of(r.error()));
    // The torn tail becomes a line of its own, which owed_on_disk skips if it does not decode.
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  if (auto w = posfile::write_all_at(**file, bytes, *len); !w)
    return std::unexpected(io_error_of(w.error()));
  if (auto f = (*file)->sync_data(); !f) return std::unexpected(io_error_of(f.error()));
  // A journal just made must itself survive a crash, not only its bytes.
  if (*len == 0) {
    if (auto d = fs.sync_dir(db.data_dir()); !d) return std::unexpected(io_error_of(d.error()));
  }
  return {};
}

}  // namespace

EResult<std::vector<OwedKey>> owed_on_disk(Database& db) {
  std::vector<OwedKey> out;
  // Base first, then journal. An entry present in both comes out twice; readers must bear repeats.
  for (const char* name : {kOwedFile, kOwedLog}) {
    auto bytes = kvoril_storage::posfile::read_file(db.fs(), db.data_dir() / name);
    if (!bytes) {
      if (is_not_found(bytes.error())) continue;
      return std::unexpected(io_error_of(bytes.error()));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (name == std::string_view(kOwedFile)) {
      // One malformed entry makes decode_owed refuse the whole base, whereas journal lines are
      // decoded one by one and fail alone.
      if (auto entries = decode_owed(text)) out.insert(out.end(), entries->begin(), entries->end());
      continue;
    }
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      // No closing newline means the last append did not finish, so the tail is left out.
      if (end == std::string_view::npos) break;
      // Puts back the brackets append_owed stripped. A blank line decodes to zero entries and is
      // passed over.
      if (auto one = decode_owed("[" + std::string(text.substr(at, end - at)) + "]");
          one && one->size() == 1) {
        out.push_back(std::move(one->front()));
      }
      at = end + 1;
    }
  }
  return out;
}

EResult<void> record_owed(Database& db, const MaintTask& task) {
  OwedKey entry{task.table, task.key, task.hlc};
  // Goes into the map before the append, because a fold inside append_owed writes from the map.
  auto [it, fresh] = db.owed_upkeep_mut().try_emplace(entry, false);
  // The same entry owed again has a new task to wait for; left as done, prune_owed could drop it
  // before that task ran.
  if (!fresh) it->second = false;
  return append_owed(db, entry);
}

void owed_task_applied(Database& db, const MaintTask& task) {
  auto& owed = db.owed_upkeep_mut();
  if (owed.empty()) return;
  // Only marks the entry, since an index may not have committed the change yet. Tasks that were
  // never owed match nothing.
  if (auto it = owed.find(OwedKey{task.table, task.key, task.hlc}); it != owed.end()) {
    it->second = true;
  }
}

void prune_owed(Database& db) {
  auto& owed = db.owed_upkeep_mut();
  const std::size_t before = owed.size();
  std::erase_if(owed, [&](const auto& e) {
    // Both conditions are needed: the task has run, and no index of the table could still lose its
    // change in a crash.
    return e.second && !uncommitted_at_or_below(db, std::get<0>(e.first), std::get<2>(e.first));
  });
  if (owed.size() != before) (void)persist_owed(db);
}

EResult<void> rename_owed_file(Database& db, const std::string& from, const std::string& to) {
  // Works from disk, not from the map, which recover_owed fills only later.
  auto entries = KV_TRY(owed_on_disk(db));
  bool moved = false;
  for (auto& entry : entries) {
    if (std::get<0>(entry) != from) continue;
    std::get<0>(entry) = to;
    moved = true;
  }
  // With no entry naming `from`, both files stay as they are.
  if (!moved) return {};
  std::string text;
  try {
    text = encode_owed(entries);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(EngineError::constraint(std::string("owed upkeep encode: ") + e.what()));
  }
  auto out = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto replaced = kvoril_storage::posfile::replace_file_durably(
      db.fs(), db.data_dir() / kOwedFile, db.data_dir() / kOwedTemp, out, 0600);
  if (!replaced) return std::unexpected(io_error_of(replaced.error()));
  // Every entry, renamed, is in the base now; a journal left beside it would name `from` again.
  if (auto removed = db.fs().remove_file(db.data_dir() / kOwedLog);
      !removed && !is_not_found(removed.error())) {
    return std::unexpected(io_error_of(removed.error()));
  }
  return {};
}

EResult<void> recover_owed(Database& db) {
  db.owed_upkeep_mut().clear();
  auto read = owed_on_disk(db);
  // An unreadable file owes nothing it can name; the rows' own replay still ran.
  if (!read) return {};
  std::optional<std::vector<OwedKey>> entries = std::move(*read);
  if (entries->empty()) {
    (void)db.fs().remove_file(db.data_dir() / kOwedLog);  // torn or spoilt lines only
    return {};
  }
  std::map<std::string, std::set<Bytes>> by_table;
  for (const auto& [table, key, stamp] : *entries) {
    // Entries of a table no longer in the catalog are not put back in the map, so the final
    // persist_owed drops them from disk.
    if (!db.catalog().tables.contains(table)) continue;
    auto stored = local_get_versioned(db, table, key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The row as stored now decides, not the one that was owed: a live row is indexed again, a
    // missing or deleted one is removed from vectors and search.
    if (*stored && (*stored)->live) {
      DecodedMaint row{std::nullopt, decode_stored_doc((*stored)->value), table, key, stamp};
      KV_TRY(apply_maintenance(db, row));
    } else {
      db.maintain_vectors_del(table, key, stamp);
      KV_TRY(db.maintain_search_del(table, key, stamp));
    }
    // Deleted rows' keys are collected too, so that their leftover entries are dropped below. The
    // set folds repeated keys into one.
    by_table[table].insert(key);
  }
  for (const auto& [table, keys] : by_table) {
    KV_TRY(drop_entries_rows_do_not_give(db, table, keys));
    (void)db.search_refresh(table);
  }
  // An entry stays owed, its upkeep done, while an index that took it has not made it durable
  // (a vector graph saves at its next checkpoint): a crash before then derives it again.
  for (const auto& [table, key, stamp] : *entries) {
    if (db.catalog().tables.contains(table)) db.owed_upkeep_mut().try_emplace({table, key, stamp}, true);
  }
  // Must follow the derivation above, which may itself leave uncommitted changes in the indexes;
  // entries with none at or below their stamp can go now.
  std::erase_if(db.owed_upkeep_mut(), [&](const auto& e) {
    return !uncommitted_at_or_below(db, std::get<0>(e.first), std::get<2>(e.first));
  });
  // Reached only when every step succeeded. An earlier error returns with the files untouched, so
  // the next open starts from the same entries.
  return persist_owed(db);
}

}  // namespace kvoril_engine::exec
