/*
 * Turns buffered writes into the value kept in a manifest row, reads such rows back, and computes
 * the next row for a compare-and-set. The update functions build a new row and leave the given one
 * alone, so they can run again on a fresh read. commit_update appends an unapplied entry and
 * prunes old applied ones, and mark_applied_update later flips that entry, found by its nonce.
 * Reading is tolerant: a field of the wrong type counts as missing.
 */
#include "kvoril_cluster/txn/manifest.h"

#include <utility>

namespace kvoril_cluster::txn {

namespace {

using kvoril_engine::EngineError;
using kvoril_types::value::Array;
using kvoril_types::value::ValueType;

// The result points into doc and is valid only while doc lives unchanged.
const Value* field_of(const Document& doc, std::string_view name, ValueType type) {
  const Value* v = doc.get(name);
  return v != nullptr && v->type() == type ? v : nullptr;
}

// The entries of a manifest row; empty when there is no row or no "entries" Array.
const Array* entries_of(const Document& doc) {
  const Value* v = field_of(doc, "entries", ValueType::Array);
  return v != nullptr ? &v->as_array() : nullptr;
}

// The row is rebuilt from its entries alone, so an update drops any other field the old row had.
Document row_with(Array entries) {
  Document out;
  out.insert("entries", Value::from_array(std::move(entries)));
  return out;
}

}  // namespace

Value write_set_of(const WriteMap& writes) {
  Array ws;
  ws.reserve(writes.size());
  for (const auto& [where, doc] : writes) {
    Array w{Value::from_string(where.first), Value::from_bytes(where.second)};
    // The third item alone tells a put from a deletion, so a document without fields must still be
    // written.
    if (doc) w.push_back(Value::from_bytes(Value::encode_document(*doc)));
    ws.push_back(Value::from_array(std::move(w)));
  }
  return Value::from_array(std::move(ws));
}

std::vector<TxnWrite> writes_of(const Value& ws) {
  std::vector<TxnWrite> out;
  if (ws.type() != ValueType::Array) return out;
  for (const Value& element : ws.as_array()) {
    if (element.type() != ValueType::Array) continue;
    const Array& w = element.as_array();
    if (w.size() < 2 || w[0].type() != ValueType::String || w[1].type() != ValueType::Bytes) {
      continue;
    }
    TxnWrite write{w[0].as_string(), w[1].as_bytes(), std::nullopt};
    if (w.size() >= 3) {
      if (w[2].type() != ValueType::Bytes) continue;
      write.value = w[2].as_bytes();
    }
    out.push_back(std::move(write));
  }
  return out;
}

bool entry_is_applied(const Document& entry) {
  const Value* v = field_of(entry, "applied", ValueType::Bool);
  return v != nullptr && v->as_bool();
}

std::optional<Hlc> entry_stamp(const Document& entry) {
  const Value* p = field_of(entry, "p", ValueType::Int);
  const Value* l = field_of(entry, "l", ValueType::Int);
  if (p == nullptr || l == nullptr) return std::nullopt;
  return Hlc{static_cast<std::uint64_t>(p->as_int()), static_cast<std::uint32_t>(l->as_int())};
}

std::uint64_t entry_age_ms(Hlc stamp, std::uint64_t now_ms) {
  // The subtraction is unsigned and would wrap for a stamp ahead of now: now 100 and stamp 250
  // give 0 here, not a huge age.
  return now_ms > stamp.physical ? now_ms - stamp.physical : 0;
}

EResultDoc commit_update(const std::optional<Document>& current, const std::function<Hlc()>& stamp,
                         std::string_view node_id, std::string_view nonce, const Value& write_set) {
  // Read once, so the pruning and the new entry use the same time.
  const Hlc now = stamp();
  Array kept;
  if (current) {
    if (const Array* entries = entries_of(*current)) {
      for (const Value& e : *entries) {
        if (e.type() != ValueType::Document) continue;
        const Document& entry = e.as_document();
        // Unapplied entries stay whatever their age: dropping one would lose a committed write.
        if (entry_is_applied(entry)) {
          const auto at = entry_stamp(entry);
          // An applied entry with p = 1'000'000 is kept at now = 1'599'999 and dropped at
          // 1'600'000.
          if (!at || entry_age_ms(*at, now.physical) >= kAppliedKeepMs) continue;
        }
        kept.push_back(e);
      }
    }
  }
  Document entry;
  entry.insert("nonce", Value::from_string(std::string(nonce)));
  entry.insert("p", Value::from_int(static_cast<std::int64_t>(now.physical)));
  entry.insert("l", Value::from_int(static_cast<std::int64_t>(now.logical)));
  entry.insert("node", Value::from_string(std::string(node_id)));
  entry.insert("applied", Value::from_bool(false));
  entry.insert("ws", write_set);
  kept.push_back(Value::from_document(std::move(entry)));
  Document row = row_with(std::move(kept));
  // The size includes the old entries that were kept, so even a small transaction can be refused
  // while large ones remain. Exactly 32 MiB still passes.
  if (Value::encode_document(row).size() > kManifestLimitBytes) {
    return std::unexpected(EngineError::constraint(std::string(kManifestTooLarge)));
  }
  return std::optional<Document>(std::move(row));
}

EResultDoc mark_applied_update(const std::optional<Document>& current, std::string_view nonce) {
  // An empty optional inside a success means that there is nothing to write, which is not an
  // error.
  if (!current) return std::optional<Document>();
  const Array* entries = entries_of(*current);
  if (entries == nullptr) return std::optional<Document>();
  Array mapped = *entries;
  bool changed = false;
  for (Value& e : mapped) {
    if (e.type() != ValueType::Document) continue;
    Document& entry = e.as_document();
    const Value* n = field_of(entry, "nonce", ValueType::String);
    // Passing over entries already applied makes a repeated call answer "no change".
    if (n == nullptr || n->as_string() != nonce || entry_is_applied(entry)) continue;
    entry.insert("applied", Value::from_bool(true));
    changed = true;
  }
  if (!changed) return std::optional<Document>();
  return std::optional<Document>(row_with(std::move(mapped)));
}

std::optional<Hlc> txn_entry_hlc_of(const Document& manifest, std::string_view nonce) {
  const Array* entries = entries_of(manifest);
  if (entries == nullptr) return std::nullopt;
  for (const Value& e : *entries) {
    if (e.type() != ValueType::Document) continue;
    const Document& entry = e.as_document();
    const Value* n = field_of(entry, "nonce", ValueType::String);
    if (n == nullptr || n->as_string() != nonce) continue;
    // An entry with the right nonce but no complete stamp does not end the search; a later one may
    // still answer.
    if (auto at = entry_stamp(entry)) return at;
  }
  return std::nullopt;
}

}  // namespace kvoril_cluster::txn
