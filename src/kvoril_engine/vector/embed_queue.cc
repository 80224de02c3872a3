/*
 * Finds rows whose text has no vector yet, sends their texts to the embedder in batches and
 * inserts the answers into the index graphs. Keys enter the per-index queue from a table scan, a
 * peek reads their current text, and they leave once their vector is applied or the row proves
 * unusable. Because the provider runs with no database access held, the apply step reads each row
 * again before trusting the answer. A per-index claim keeps two drains off the same index, and a
 * per-index back-off delays the next attempt after a failure.
 */
#include "kvoril_engine/vector/embed_queue.h"

#include <algorithm>

#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_types/slog.h"

namespace kvoril_engine::vector {
namespace {

using kvoril_types::slog::server_log;

// The EMBED definition of `name`; none for an unknown or stored-vector index.
const catalog::VectorIndexDef* embed_def(const Database& db, const std::string& name) {
  auto def = db.catalog().vector_indexes.find(name);
  if (def == db.catalog().vector_indexes.end() || !def->second.embed) return nullptr;
  return &def->second;
}

// The non-empty text at `path` of a stored row that decodes whole to a document.
std::optional<std::string> row_text(std::span<const std::uint8_t> bytes, const std::string& path) {
  auto doc = exec::decode_stored_document(bytes);
  if (!doc || !*doc) return std::nullopt;
  const auto* at = (*doc)->get_path(path);
  const std::string* text = at == nullptr ? nullptr : at->get_string();
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// What a read of a queued row found: its text, no usable text, or a read that failed.
enum class RowRead : std::uint8_t { Text, Unusable, Failed };

// A failed read and an unusable row are kept apart because they have opposite effects on the
// queue: the first keeps the key, the second drops it. `text` is written only when the result is
// Text.
RowRead read_row_text(const exec::Engine& engine, const KeyBytes& key, const std::string& path,
                      std::string& text) {
  auto got = engine.get(key);
  if (!got) return RowRead::Failed;
  if (!*got) return RowRead::Unusable;
  auto found = row_text(**got, path);
  if (!found) return RowRead::Unusable;
  text = std::move(*found);
  return RowRead::Text;
}

// A first access creates the entry with a default stamp; after that the value only moves forward,
// so a scan that finds older stamps cannot lower it.
void raise_newest(VectorIndexes& state, const std::string& name, Hlc stamp) {
  Hlc& newest = state.embed_newest[name];
  if (stamp > newest) newest = stamp;
}

// The failure counts towards the index's back-off when vector state exists, and the line is logged
// either way.
void note_failure(Database& db, const std::string& name, const std::string& line) {
  if (VectorIndexes* state = vector_state(db)) {
    state->embed_backoff[name].failed(EmbedBackoff::Clock::now());
  }
  server_log(line);
}

// The indexes with queued rows whose back-off has passed, by name.
std::vector<std::string> due_embed_indexes(const Database& db) {
  const VectorIndexes* state = vector_state(db);
  std::vector<std::string> due;
  if (state == nullptr) return due;
  const auto now = EmbedBackoff::Clock::now();
  for (const auto& name : pending_embed_indexes(db)) {
    auto b = state->embed_backoff.find(name);
    // An index without a back-off entry has no recorded failure outstanding and is due at once.
    if (b == state->embed_backoff.end() || b->second.ready(now)) due.push_back(name);
  }
  return due;
}

// Releases an index's claim when its drain ends, however it ends.
struct ClaimHeld {
  // Shared ownership keeps the claims object alive for the release, which may run after database
  // access has ended.
  std::shared_ptr<EmbedClaims> claims;
  std::string name;
  ~ClaimHeld() { claims->release(name); }
};

// Applied asks the drain loop for another batch. Stop covers an empty or delayed queue, a failed
// or short answer, and access that could not be obtained.
enum class BatchEnd : std::uint8_t { Applied, Stop };

// One batch of one index: peek, the provider call with no lock, the check and the apply.
BatchEnd drain_batch(const EmbedDrainAccess& access, const embed::Embedder& embedder,
                     const std::string& name) {
  EmbedBatch batch;
  bool due = true;
  // The peek needs write access because it removes unusable rows from the queue. The back-off is
  // checked again here, since another drain may have recorded a failure after the list of due
  // indexes was made.
  if (!access.write([&](Database& db) {
        const VectorIndexes* state = vector_state(db);
        if (state == nullptr) return;
        auto b = state->embed_backoff.find(name);
        due = b == state->embed_backoff.end() || b->second.ready(EmbedBackoff::Clock::now());
        if (due) batch = peek_embed_batch(db, name, kEmbedBatch);
      })) {
    return BatchEnd::Stop;
  }
  if (!due || batch.keys.empty()) return BatchEnd::Stop;

  // Works on the texts copied into the batch, so writers can change the rows while the provider is
  // busy.
  auto vectors = embedder.embed(batch.texts);
  const std::size_t want = embedder.dim();

  // Stop is the starting value, so if write access is refused here the answer is dropped, the keys
  // stay queued and the loop ends.
  BatchEnd end = BatchEnd::Stop;
  (void)access.write([&](Database& db) {
    if (!vectors) {
      note_failure(db, name,
                   "kvoril: embedding failed for '" + name + "' (" + vectors.error().to_string() +
                       "); rows stay queued, will retry");
      return;
    }
    VectorIndexes* state = vector_state(db);
    if (state == nullptr) return;
    auto graph = state->vector_graphs.find(name);
    // Every vector is checked before any is inserted, so one of the wrong length rejects the whole
    // answer and leaves the graph untouched. The length must match the embedder's dimension and,
    // where a graph exists, the graph's as well.
    const bool wrong_length = std::ranges::any_of(*vectors, [&](const std::vector<float>& v) {
      return v.size() != want ||
             (graph != state->vector_graphs.end() && v.size() != graph->second.dim());
    });
    if (wrong_length) {
      note_failure(db, name,
                   "kvoril: embedder dimension mismatch for '" + name + "' \u2014 pausing embed");
      return;
    }
    // A short answer is still applied as far as it goes: with 32 texts and 30 vectors, the first
    // 30 rows are handled and the last 2 remain queued behind the back-off.
    apply_embeddings(db, name, batch, *vectors);
    if (vectors->size() < batch.keys.size()) {
      // The unanswered rows stay queued; asking again at once would loop on the same batch.
      note_failure(db, name,
                   "kvoril: embedding failed for '" + name + "' (the provider returned " +
                       std::to_string(vectors->size()) + " vectors for " +
                       std::to_string(batch.keys.size()) + " texts); rows stay queued, will retry");
      return;
    }
    // A full answer clears the back-off, so earlier failures do not delay the next batch.
    state->embed_backoff.erase(name);
    end = BatchEnd::Applied;
  });
  return end;
}

}  // namespace

// Scans the whole table page by page and queues live rows that have text but no entry in the
// graph. Unknown indexes, stored-vector indexes and tables without an engine are left alone.
void enqueue_unembedded(Database& db, const std::string& name) {
  const catalog::VectorIndexDef* def = embed_def(db, name);
  VectorIndexes* state = vector_state(db);
  if (def == nullptr || state == nullptr) return;
  auto engine = db.table_engines().find(def->table);
  if (engine == db.table_engines().end()) return;
  auto graph = state->vector_graphs.find(name);
  std::vector<KeyBytes> found;
  std::optional<KeyBytes> resume;
  Hlc newest{0, 0};
  while (true) {
    std::optional<std::span<const std::uint8_t>> after;
    if (resume) after = std::span<const std::uint8_t>(*resume);
    auto page = engine->second->scan_versioned_page(after, kEmbedScanPage);
    if (!page) break;  // the rows found so far are queued; the rest wait for the next start
    for (const auto& item : *page) {
      // The stamp is taken before any row is skipped, so deleted rows and rows already in the
      // graph count towards the newest one seen.
      if (item.stamp > newest) newest = item.stamp;
      if (item.ver.is_tombstone()) continue;
      if (!row_text(*item.ver.value, def->path)) continue;
      if (graph != state->vector_graphs.end() && graph->second.find(item.key)) continue;
      found.push_back(item.key);
    }
    // A page below the limit is the last. A table of exactly 4096 rows costs one more, empty page,
    // which also ends the loop here, so back() below is never called on an empty page.
    if (page->size() < kEmbedScanPage) break;
    resume = page->back().key;
  }
  // The newest stamp and the found keys are stored before the watermark is settled, so that step
  // sees the rows still waiting.
  raise_newest(*state, name, newest);
  if (!found.empty()) state->embed_queue[name].insert(found.begin(), found.end());
  settle_embed_watermark(*state, name);
}

void enqueue_all_managed_unembedded(Database& db) {
  std::vector<std::string> names;
  for (const auto& [name, def] : db.catalog().vector_indexes)
    if (def.embed) names.push_back(name);
  for (const auto& name : names) enqueue_unembedded(db, name);
}

std::vector<std::string> pending_embed_indexes(const Database& db) {
  const VectorIndexes* state = vector_state(db);
  std::vector<std::string> names;
  if (state == nullptr) return names;
  for (const auto& [name, keys] : state->embed_queue)
    if (!keys.empty()) names.push_back(name);
  std::ranges::sort(names);
  return names;
}

// Collects up to `limit` texts together with their keys, keeping both lists in step. An unknown
// index or a table without an engine gives an empty batch and leaves the queue as it was.
EmbedBatch peek_embed_batch(Database& db, const std::string& name, std::size_t limit) {
  EmbedBatch batch;
  VectorIndexes* state = vector_state(db);
  auto def = db.catalog().vector_indexes.find(name);
  if (state == nullptr || def == db.catalog().vector_indexes.end()) return batch;
  auto queue = state->embed_queue.find(name);
  if (queue == state->embed_queue.end()) return batch;
  std::vector<KeyBytes> keys;
  // The keys are copied out first, because the loop below erases from this queue and would
  // otherwise disturb its own iteration.
  for (const auto& key : queue->second) {
    if (keys.size() >= limit) break;
    keys.push_back(key);
  }
  auto engine = db.table_engines().find(def->second.table);
  if (engine == db.table_engines().end()) return batch;
  for (auto& key : keys) {
    std::string text;
    const RowRead read = read_row_text(*engine->second, key, def->second.path, text);
    if (read == RowRead::Text) {
      batch.keys.push_back(std::move(key));
      batch.texts.push_back(std::move(text));
    } else if (read == RowRead::Unusable) {
      queue->second.erase(key);
    }
    // A row that could not be read stays queued: dropping it would let the watermark pass a
    // row whose graph vector may belong to older text.
  }
  settle_embed_watermark(*state, name);
  return batch;
}

void apply_embeddings(Database& db, const std::string& name, const EmbedBatch& batch,
                      const std::vector<std::vector<float>>& vectors) {
  VectorIndexes* state = vector_state(db);
  auto def = db.catalog().vector_indexes.find(name);
  if (state == nullptr || def == db.catalog().vector_indexes.end()) return;
  auto queue = state->embed_queue.find(name);
  auto engine = db.table_engines().find(def->second.table);
  auto graph = state->vector_graphs.find(name);
  // The shortest list sets the count, so a short answer never leads to reading past its end; keys
  // beyond it are not touched.
  const std::size_t n = std::min({batch.keys.size(), batch.texts.size(), vectors.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const KeyBytes& key = batch.keys[i];
    std::string now;
    // The row is read again because it may have been changed or deleted during the provider call.
    // A table that has lost its engine counts as unusable here, so its keys leave the queue.
    RowRead read = engine == db.table_engines().end()
                       ? RowRead::Unusable
                       : read_row_text(*engine->second, key, def->second.path, now);
    if (read == RowRead::Failed) continue;  // stays queued for the next drain
    if (read == RowRead::Text && now != batch.texts[i]) continue;  // changed since the peek
    if (read == RowRead::Text && graph != state->vector_graphs.end()) {
      graph->second.insert(key, vectors[i]);
    }
    // Reached for rows whose text is unchanged and for unusable rows; the two `continue` lines
    // above keep the others queued.
    if (queue != state->embed_queue.end()) queue->second.erase(key);
  }
  if (graph != state->vector_graphs.end()) reclaim_if_mostly_tombstones(graph->second);
  settle_embed_watermark(*state, name);
}

// Copies what it needs under read access, then works through the due indexes one at a time. The
// shared pointers keep the embedder and the claims alive once that access ends.
void run_embed_drain_outside(const EmbedDrainAccess& access, bool wait_for_busy) {
  std::shared_ptr<const embed::Embedder> embedder;
  std::shared_ptr<EmbedClaims> claims;
  std::vector<std::string> names;
  if (!access.read([&](const Database& db) {
        const VectorIndexes* state = vector_state(db);
        if (!db.embedder() || state == nullptr) return;
        embedder = db.embedder();
        claims = state->embed_claims;
        names = due_embed_indexes(db);
      })) {
    return;
  }
  if (!embedder) return;
  for (const auto& name : names) {
    // Only one drain at a time works on an index, since two could peek the same keys and embed the
    // same texts twice.
    if (!claims->try_claim(name)) {
      if (!wait_for_busy) continue;
      claims->claim_waiting(name);
    }
    // Declared inside the loop body so that the claim outlives the batches and the snapshot save,
    // and is released before the next index starts.
    ClaimHeld held{claims, name};
    while (drain_batch(access, *embedder, name) == BatchEnd::Applied) {
    }
    // One snapshot per index per drain, however many batches it applied.
    (void)access.write([&](Database& db) { save_vector_snapshot_if_dirty(db, name); });
  }
}

void run_embed_drain(Database& db) {
  if (!db.embedder()) return;
  const VectorIndexes* state = vector_state(db);
  if (state == nullptr || pending_embed_indexes(db).empty()) return;
  // The caller already has exclusive access, so both callbacks run the function directly and
  // cannot be refused.
  EmbedDrainAccess access{[&db](const std::function<void(const Database&)>& f) {
                            f(db);
                            return true;
                          },
                          [&db](const std::function<void(Database&)>& f) {
                            f(db);
                            return true;
                          }};
  // Busy indexes are skipped, not waited for: the drain holding the claim may itself need the
  // database this caller holds, and neither could then proceed.
  run_embed_drain_outside(access, false);
}

}  // namespace kvoril_engine::vector
