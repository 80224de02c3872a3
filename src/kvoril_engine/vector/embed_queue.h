#pragma once
// The rows of EMBED indexes that still wait for their vector, and the drain that sends their
// texts to the embedder and puts the answers into the graphs.
//
// A drain never calls the provider under the database lock: it takes the read side to see what
// is queued, the write side to peek a batch, no lock for the provider call, and the write side
// again to apply the answer and to save the graph. A statement path that holds the lock for its
// whole statement (local mode) drains through the same steps with the lock it already holds.

#include <functional>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/vector/hnsw.h"

namespace kvoril_engine::vector {

using exec::Database;

inline constexpr std::size_t kEmbedBatch = 32;
inline constexpr std::size_t kEmbedScanPage = 4096;

// Queues the rows of the EMBED index whose text is not in its graph yet; silent on failures.
void enqueue_unembedded(Database& db, const std::string& name);
// The same for every EMBED index, in name order.
void enqueue_all_managed_unembedded(Database& db);
// The indexes with queued rows, by name.
std::vector<std::string> pending_embed_indexes(const Database& db);

struct EmbedBatch {
  std::vector<KeyBytes> keys;
  std::vector<std::string> texts;  // one per key
};
// The first `limit` queued rows that have a text, in key order; queued rows that cannot be
// embedded leave the queue. The rows returned stay queued until they are applied.
EmbedBatch peek_embed_batch(Database& db, const std::string& name, std::size_t limit);
// Inserts the i-th vector for the i-th key of the batch when the row still holds the text that
// was embedded; such keys, and keys whose row is gone or has no text, leave the queue. A row
// changed since the peek, or one without a vector in a short answer, stays queued.
void apply_embeddings(Database& db, const std::string& name, const EmbedBatch& batch,
                      const std::vector<std::vector<float>>& vectors);

// How a drain reaches a database it does not hold: each runs `f` under one side of the lock and
// returns false when the lock cannot be taken.
struct EmbedDrainAccess {
  std::function<bool(const std::function<void(const Database&)>&)> read;
  std::function<bool(const std::function<void(Database&)>&)> write;
};
// Drains every due index as far as the provider allows, then saves each changed graph. An index
// another drain is working on is skipped, or with `wait_for_busy` waited for.
void run_embed_drain_outside(const EmbedDrainAccess& access, bool wait_for_busy);
// The same for a caller that holds the database exclusively.
void run_embed_drain(Database& db);

}  // namespace kvoril_engine::vector
