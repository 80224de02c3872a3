#pragma once
// The one writer of an index directory: stamps every operation, feeds additions to indexing
// worker threads over a bounded channel, queues deletes, and publishes segments at each commit.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/sync.h"
#include "wendrix/directory/directory.h"
#include "wendrix/error.h"
#include "wendrix/index/index.h"
#include "wendrix/indexer/delete_queue.h"
#include "wendrix/indexer/segment_updater.h"
#include "wendrix/indexer/segment_writer.h"
#include "wendrix/indexer/stamper.h"
#include "wendrix/schema/term.h"

namespace wendrix::indexer {

inline constexpr std::size_t MAX_NUM_THREAD = 8;
inline constexpr std::uint64_t MEMORY_BUDGET_NUM_BYTES_MIN = 15'000'000;
inline constexpr std::uint64_t MEMORY_BUDGET_NUM_BYTES_MAX = 4'293'967'295;
inline constexpr std::uint64_t MARGIN_IN_BYTES = 1'000'000;
inline constexpr std::size_t PIPELINE_MAX_SIZE_IN_DOCS = 10'000;
inline constexpr std::size_t NUM_MERGE_THREADS = 4;
// How far below the thread that starts them the indexing workers run (in nice steps, at most to
// the lowest priority): a thread adding documents, which the caller waits on, gets a CPU ahead of
// the workers; when they fall behind, the full pipeline makes it wait for them.
inline constexpr int INDEXING_NICE_STEPS = 10;

struct IndexWriterStatus {
  std::atomic<bool> is_alive{true};
  base::RwLock<std::optional<base::Receiver<AddOperation>>> receiver{"index writer status"};
};

// Kills the shared status when dropped undefused: a failed worker takes the writer down.
class IndexWriterBomb {
 public:
  explicit IndexWriterBomb(std::shared_ptr<IndexWriterStatus> status)
      : status_(std::move(status)) {}
  IndexWriterBomb(IndexWriterBomb&&) noexcept = default;
  IndexWriterBomb& operator=(IndexWriterBomb&&) = delete;
  ~IndexWriterBomb();
  void defuse() { status_.reset(); }

 private:
  std::shared_ptr<IndexWriterStatus> status_;
};

// While a commit drains the pipeline: how many of the queued documents a worker should still
// take, so that the workers finish their segments about together. counts holds the documents
// each worker still taking has for its open segment, self indexes the asking one. The queued
// documents go to the smallest segments first, as water fills a vessel, but a document taken
// counts three times one already held, since the larger segments are written out meanwhile; a
// worker already at or above that level gets 0.
std::uint64_t drain_share(std::span<const std::uint64_t> counts, std::size_t self,
                          std::uint64_t queued);

struct DrainShares;

// The split of an overall memory budget between workers.
struct ThreadSplit {
  std::size_t num_threads;
  std::uint64_t per_thread;
};
ThreadSplit split_memory_budget(std::uint64_t overall_budget, std::size_t num_cpus);

class IndexWriter {
 public:
  // num_cpus replaces the processors available to the process (for tests).
  static Result<std::unique_ptr<IndexWriter>> create(const index::Index& index,
                                                     std::uint64_t overall_budget,
                                                     std::optional<std::size_t> num_cpus = {});
  ~IndexWriter();
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  Result<Opstamp> add_document(schema::document::CompactDoc document);
  void delete_term(const schema::Term& term);
  // For each entry in order: the delete of `term` when there is one (none: the caller knows
  // no document of it can be in the index), then the document when there is one, each stamped
  // as delete_term and add_document would stamp them. The documents go to the workers in one
  // hand-off at the end, blocking while the pipeline is full as add_document does.
  struct Replacement {
    std::optional<schema::Term> term;
    std::optional<schema::document::CompactDoc> document;
  };
  Result<void> replace_documents(std::span<Replacement> batch);
  // As replace_documents with the document of entry i, when it has one, built by a worker from
  // source->build(i); terms[i] is the entry's delete. A build that fails fails the writer.
  Result<void> replace_from(std::shared_ptr<const DocumentSource> source,
                            std::span<const std::optional<schema::Term>> terms);
  Result<Opstamp> commit(std::optional<std::string> payload = std::nullopt);
  // Drops every segment, committed or not, of documents added so far; returns the opstamp of
  // the last commit.
  Result<Opstamp> delete_all_documents();

  std::size_t num_threads() const { return num_threads_; }
  std::uint64_t memory_budget_per_thread() const { return per_thread_; }
  // Deletes queued by this writer since it was created.
  std::uint64_t deletes_queued() const { return deletes_queued_; }
  Opstamp committed_opstamp() const { return committed_opstamp_; }
  const index::Index& index() const { return index_; }
  const SegmentUpdater& segment_updater() const { return segment_updater_; }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::optional<Result<void>>> outcome;
  };

  IndexWriter(directory::DirectoryLock lock, index::Index index, ThreadSplit split,
              SegmentUpdater updater, DeleteQueue queue, Stamper stamper, Opstamp committed);
  Result<void> add_indexing_worker();
  // Closes the current channel, waits for every worker to hand over its segments, and restarts
  // them on a new one.
  Result<void> drain_workers();
  std::optional<WendrixError> failure() const;
  void fail(WendrixError error);

  std::optional<directory::DirectoryLock> directory_lock_;
  index::Index index_;
  std::uint64_t per_thread_;
  std::size_t num_threads_;
  std::vector<Worker> workers_;
  std::uint64_t worker_id_ = 0;
  std::shared_ptr<IndexWriterStatus> status_;
  // The workers of the current channel and the slot the next one started takes.
  std::shared_ptr<DrainShares> drain_shares_;
  std::size_t next_slot_ = 0;
  std::optional<base::Sender<AddOperation>> operation_sender_;
  SegmentUpdater segment_updater_;
  DeleteQueue delete_queue_;
  Stamper stamper_;
  Opstamp committed_opstamp_;
  std::uint64_t deletes_queued_ = 0;
  // A failure that outlives the channel it happened on (a worker's, a commit's).
  std::shared_ptr<base::Mutex<std::optional<WendrixError>>> fatal_;
};

}  // namespace wendrix::indexer
