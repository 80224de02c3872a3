#include "wendrix/indexer/index_writer.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/prefetch.h"
#include "base/thread.h"
#include "wendrix/index/segment.h"
#include "wendrix/indexer/delete_application.h"
#include "wendrix/query/term_query.h"
#include "wendrix_common/log.h"

namespace wendrix::indexer {
namespace {

constexpr std::string_view kLogTarget = "wendrix::indexer::index_writer";
using Fatal = base::Mutex<std::optional<WendrixError>>;

Result<std::size_t> available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return std::unexpected(WendrixError(IoError::from_errno(errno)));
  }
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

// Lowers the calling thread's priority by `steps` from the one it inherited. Linux keeps a
// priority per thread; the process's other threads keep theirs. Best effort: a thread that
// cannot be lowered indexes at its inherited priority.
void lower_own_priority(int steps) {
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int inherited = getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  constexpr int kLowest = 19;
  (void)setpriority(PRIO_PROCESS, tid, std::min(kLowest, inherited + steps));
}

// Operations a worker takes from the channel at once: one lock and at most one wake-up for
// many documents. The memory check still runs after every document, so segments end where they
// would one document at a time.
constexpr std::size_t kOperationsPerReceive = 64;

}  // namespace

// What the workers of one channel know of each other while a commit drains it.
struct DrainShares {
  static constexpr std::uint64_t kStopped = std::numeric_limits<std::uint64_t>::max();

  explicit DrainShares(std::size_t workers) : counts(workers), taking(workers) {}

  // The documents each worker has taken for its open segment, kStopped once it takes no more.
  std::vector<std::atomic<std::uint64_t>> counts;
  std::atomic<std::size_t> taking;

  std::uint64_t share_of(std::size_t slot, std::uint64_t queued) const {
    std::vector<std::uint64_t> open;
    std::size_t self = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const std::uint64_t n = counts[i].load(std::memory_order_relaxed);
      if (i == slot) self = open.size();
      if (n != kStopped || i == slot) open.push_back(n);
    }
    return drain_share(open, self, queued);
  }

  // Never stops the last worker taking: someone must drain what is queued.
  bool stop(std::size_t slot) {
    std::size_t n = taking.load();
    while (n > 1) {
      if (taking.compare_exchange_weak(n, n - 1)) {
        counts[slot].store(kStopped, std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }
};

namespace {

// The operations of one channel, with a look at the next one before it is taken. Documents
// travel by value: a heap block per document, allocated by the caller and freed by a worker,
// cost more than the hand-off itself.
class OperationIterator {
 public:
  OperationIterator(base::Receiver<AddOperation> receiver, std::shared_ptr<DrainShares> shares,
                    std::size_t slot)
      : receiver_(std::move(receiver)), shares_(std::move(shares)), slot_(slot) {}
  // Valid until the next call; nullptr once the channel is closed and drained, or once the
  // others are left to drain it.
  const AddOperation* peek() {
    if (at_ < taken_.size()) return &taken_[at_];
    // A receive whose entries all give no document is followed by the next one.
    do {
      taken_.clear();
      at_ = 0;
      if (is_done_) return nullptr;
      std::size_t want = kOperationsPerReceive;
      // Once every sender is gone the segments being filled are the last ones of this channel:
      // the largest leave the rest to the smaller, so that all finish about together.
      if (receiver_.is_disconnected()) {
        const std::uint64_t share = shares_->share_of(slot_, receiver_.len());
        if (share == 0 && shares_->stop(slot_)) {
          is_done_ = true;
          return nullptr;
        }
        if (share != 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, share));
      }
      if (!receiver_.recv_many(taken_, want)) return nullptr;
      if (!build_taken()) return nullptr;
      shares_->counts[slot_].fetch_add(taken_.size(), std::memory_order_relaxed);
    } while (taken_.empty());
    return &taken_[at_];
  }
  const AddOperation* next() {
    const AddOperation* op = peek();
    if (op != nullptr) ++at_;
    if (at_ < taken_.size()) prefetch(taken_[at_].document);
    return op;
  }
  // A new segment starts with the operations already taken for it.
  void start_segment() {
    if (!is_done_) shares_->counts[slot_].store(taken_.size() - at_, std::memory_order_relaxed);
  }
  // The failed build that ended the operations early, if one did.
  std::optional<WendrixError> take_failure() { return std::exchange(failure_, std::nullopt); }

 private:
  // Builds the documents handed over unbuilt, just before they are indexed, and drops the
  // entries that give none; false, the failure kept, when a build fails.
  bool build_taken() {
    std::size_t kept = 0;
    for (AddOperation& op : taken_) {
      if (op.source) {
        auto built = op.source->build(op.entry);
        op.source.reset();
        if (!built) {
          failure_ = std::move(built.error());
          break;
        }
        if (!*built) continue;
        op.document = std::move(**built);
      }
      if (&taken_[kept] != &op) taken_[kept] = std::move(op);
      ++kept;
    }
    if (failure_) {
      is_done_ = true;
      taken_.clear();
      return false;
    }
    taken_.erase(taken_.begin() + static_cast<std::ptrdiff_t>(kept), taken_.end());
    return true;
  }

  // The caller built the next document on another CPU: its first bytes start on their way here
  // while this one is indexed, instead of stalling the first read of each document.
  static void prefetch(const schema::document::CompactDoc& doc) {
    constexpr std::size_t kLines = 8;
    const std::uint8_t* arena = doc.arena().data();
    const std::size_t lines = std::min(kLines, (doc.arena().size() + 63) / 64);
    for (std::size_t i = 0; i < lines; ++i) base::prefetch(arena + 64 * i);
    if (!doc.field_refs().empty()) base::prefetch(doc.field_refs().data());
  }

  base::Receiver<AddOperation> receiver_;
  std::shared_ptr<DrainShares> shares_;
  std::size_t slot_;
  std::vector<AddOperation> taken_;
  std::size_t at_ = 0;
  bool is_done_ = false;
  std::optional<WendrixError> failure_;
};

// A caller blocked on a full pipeline resumes once it is half empty: one wake-up per burst.
std::pair<base::Sender<AddOperation>, base::Receiver<AddOperation>> operation_channel() {
  return base::channel<AddOperation>(PIPELINE_MAX_SIZE_IN_DOCS, PIPELINE_MAX_SIZE_IN_DOCS / 2);
}

Result<void> index_documents(std::uint64_t per_thread, index::Segment segment,
                             OperationIterator& operations, const SegmentUpdater& updater,
                             DeleteCursor cursor) {
  SegmentWriter writer = KV_TRY(SegmentWriter::for_segment(per_thread, segment));
  while (const AddOperation* op = operations.next()) {
    KV_TRY(writer.add_document(*op));
    if (writer.mem_usage() >= per_thread - MARGIN_IN_BYTES) {
      wendrix_common::log::info(kLogTarget, "Buffer limit reached, flushing segment with maxdoc=" +
                                                std::to_string(writer.max_doc()) + ".");
      break;
    }
  }
  if (auto failed = operations.take_failure()) return std::unexpected(std::move(*failed));
  if (updater.is_killed()) return {};
  const std::uint32_t max_doc = writer.max_doc();
  if (max_doc == 0) base::stop_thread("assertion failed: max_doc > 0");
  // The segment's deletes are looked up in its term index while it is still in memory: a
  // written segment would be opened and each term found in its dictionary.
  std::optional<std::optional<wendrix_common::BitSet>> in_memory = writer.deletes_in_memory(cursor);
  std::vector<Opstamp> doc_opstamps = KV_TRY(std::move(writer).finalize());
  segment = segment.with_max_doc(max_doc);
  std::optional<wendrix_common::BitSet> alive =
      in_memory ? std::move(*in_memory) : KV_TRY(apply_deletes(segment, cursor, doc_opstamps));
  SegmentEntry entry{segment.meta(), std::move(alive), std::move(cursor)};
  return updater.schedule_add_segment(std::move(entry)).wait();
}

Result<void> worker_body(OperationIterator operations, IndexWriterBomb bomb,
                         SegmentUpdater updater, index::Index index, DeleteCursor cursor,
                         std::uint64_t per_thread) {
  // One iterator across segments: operations it has taken but not yet used go to the next one.
  for (;;) {
    operations.start_segment();
    const AddOperation* first = operations.peek();
    if (auto failed = operations.take_failure()) return std::unexpected(std::move(*failed));
    if (first == nullptr) {
      bomb.defuse();
      return {};
    }
    cursor.skip_to(first->opstamp);
    index::Segment segment = KV_TRY(index.new_segment());
    KV_TRY(index_documents(per_thread, std::move(segment), operations, updater, cursor));
    // The cursor given away stands after this segment's deletes; ours catches up at skip_to.
  }
}

}  // namespace

IndexWriterBomb::~IndexWriterBomb() {
  if (!status_) return;
  status_->is_alive.store(false);
  auto receiver = status_->receiver.try_write();
  if (!receiver) base::stop_thread("This lock should never be poisoned");
  (*receiver)->reset();
}

std::uint64_t drain_share(std::span<const std::uint64_t> counts, std::size_t self,
                          std::uint64_t queued) {
  if (self >= counts.size()) return queued;
  // A worker that stops taking writes its segment out while the others still add queued
  // documents, and writing a document out costs about half as much as adding one. So a segment
  // n documents larger than another finishes with it when the other takes n / 3 more: the
  // levels to fill are a third of the counts.
  constexpr std::uint64_t kLevelsPerDocument = 3;
  std::vector<std::uint64_t> levels(counts.begin(), counts.end());
  for (std::uint64_t& level : levels) level /= kLevelsPerDocument;
  std::vector<std::uint64_t> sorted = levels;
  std::sort(sorted.begin(), sorted.end());
  // The queued documents raise the k lowest levels to (queued + their sum) / k, for the first
  // k whose level does not pass the next one.
  std::uint64_t filled = queued;
  std::uint64_t k = 0;
  while (k < sorted.size()) {
    filled += sorted[k];
    ++k;
    if (k == sorted.size() || filled <= sorted[k] * k) break;
  }
  const std::uint64_t own = levels[self] * k;
  return own >= filled ? 0 : (filled - own + k - 1) / k;
}

ThreadSplit split_memory_budget(std::uint64_t overall_budget, std::size_t num_cpus) {
  std::size_t threads = std::max<std::size_t>(1, std::min(MAX_NUM_THREAD, num_cpus));
  std::uint64_t per_thread = overall_budget / threads;
  if (per_thread < MEMORY_BUDGET_NUM_BYTES_MIN) {
    threads = std::max<std::uint64_t>(1, overall_budget / MEMORY_BUDGET_NUM_BYTES_MIN);
    per_thread = overall_budget / threads;
  }
  return {threads, per_thread};
}

IndexWriter::IndexWriter(directory::DirectoryLock lock, index::Index index, ThreadSplit split,
                         SegmentUpdater updater, DeleteQueue queue, Stamper stamper,
                         Opstamp committed)
    : directory_lock_(std::move(lock)),
      index_(std::move(index)),
      per_thread_(split.per_thread),
      num_threads_(split.num_threads),
      segment_updater_(std::move(updater)),
      delete_queue_(std::move(queue)),
      stamper_(std::move(stamper)),
      committed_opstamp_(committed),
      fatal_(std::make_shared<Fatal>("index writer failure")) {
  auto [sender, receiver] = operation_channel();
  operation_sender_ = std::move(sender);
  status_ = std::make_shared<IndexWriterStatus>();
  *status_->receiver.write() = std::move(receiver);
  drain_shares_ = std::make_shared<DrainShares>(num_threads_);
}

Result<std::unique_ptr<IndexWriter>> IndexWriter::create(const index::Index& index,
                                                         std::uint64_t overall_budget,
                                                         std::optional<std::size_t> num_cpus) {
  const std::size_t cpus = num_cpus ? *num_cpus : KV_TRY(available_cpus());
  const ThreadSplit split = split_memory_budget(overall_budget, cpus);
  auto lock = index.directory().acquire_lock(directory::INDEX_WRITER_LOCK);
  if (!lock) {
    return std::unexpected(WendrixError::lock_failure(
        std::move(lock.error()),
        "Failed to acquire index lock. If you are using a regular directory, this means there is "
        "already an `IndexWriter` working on this `Directory`, in this process or in a different "
        "process."));
  }
  if (split.per_thread < MEMORY_BUDGET_NUM_BYTES_MIN) {
    return std::unexpected(WendrixError::invalid_argument(
        "The memory arena in bytes per thread needs to be at least " +
        std::to_string(MEMORY_BUDGET_NUM_BYTES_MIN) + "."));
  }
  if (split.per_thread >= MEMORY_BUDGET_NUM_BYTES_MAX) {
    return std::unexpected(
        WendrixError::invalid_argument("The memory arena in bytes per thread cannot exceed " +
                                       std::to_string(MEMORY_BUDGET_NUM_BYTES_MAX)));
  }
  DeleteQueue queue;
  index::IndexMeta meta = KV_TRY(index.load_metas());
  Stamper stamper(meta.opstamp);
  SegmentUpdater updater =
      KV_TRY(SegmentUpdater::create(index, stamper, queue.cursor(), NUM_MERGE_THREADS));
  std::unique_ptr<IndexWriter> writer(new IndexWriter(std::move(*lock), index, split,
                                                      std::move(updater), std::move(queue),
                                                      std::move(stamper), meta.opstamp));
  for (std::size_t i = 0; i < split.num_threads; ++i) KV_TRY(writer->add_indexing_worker());
  return writer;
}

IndexWriter::~IndexWriter() {
  segment_updater_.kill();
  operation_sender_.reset();
  for (Worker& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  workers_.clear();
  // Running merges and queued tasks hold handles on the updater; let them finish before its
  // pools go, so no thread outlives the writer.
  segment_updater_.merge_inventory().wait_until_empty();
  segment_updater_.drain();
  directory_lock_.reset();
}

std::optional<WendrixError> IndexWriter::failure() const { return *fatal_->lock(); }

void IndexWriter::fail(WendrixError error) {
  auto fatal = fatal_->lock();
  if (!*fatal) *fatal = std::move(error);
  segment_updater_.kill();
}

Result<void> IndexWriter::add_indexing_worker() {
  std::optional<base::Receiver<AddOperation>> receiver = *status_->receiver.read();
  if (!receiver) {
    return std::unexpected(WendrixError::error_in_thread(
        "The index writer was killed. It can happen if an indexing worker encountered an Io "
        "error for instance."));
  }
  IndexWriterBomb bomb(status_);
  auto outcome = std::make_shared<std::optional<Result<void>>>();
  std::shared_ptr<Fatal> fatal = fatal_;
  if (next_slot_ >= drain_shares_->counts.size()) {
    return std::unexpected(WendrixError::error_in_thread("more indexing workers than slots"));
  }
  OperationIterator operations(std::move(*receiver), drain_shares_, next_slot_);
  auto body = [operations = std::move(operations), bomb = std::move(bomb),
               updater = segment_updater_, index = index_, cursor = delete_queue_.cursor(),
               per_thread = per_thread_, outcome, fatal]() mutable {
    lower_own_priority(INDEXING_NICE_STEPS);
    Result<void> result = [&]() -> Result<void> {
      try {
        return worker_body(std::move(operations), std::move(bomb), std::move(updater),
                           std::move(index), std::move(cursor), per_thread);
      } catch (const std::exception& e) {
        return std::unexpected(WendrixError::error_in_thread(e.what()));
      }
    }();
    if (!result) {
      auto f = fatal->lock();
      if (!*f) *f = result.error();
    }
    *outcome = std::move(result);
  };
  try {
    std::thread thread =
        base::spawn("thrd-wendrix-index" + std::to_string(worker_id_), std::move(body));
    workers_.push_back({std::move(thread), std::move(outcome)});
  } catch (const std::system_error& e) {
    return std::unexpected(WendrixError(IoError::from_errno(e.code().value())));
  }
  ++worker_id_;
  ++next_slot_;
  return {};
}

Result<void> IndexWriter::replace_documents(std::span<Replacement> batch) {
  if (auto f = failure()) return std::unexpected(std::move(*f));
  std::vector<AddOperation> adds;
  adds.reserve(batch.size());
  for (Replacement& r : batch) {
    if (r.term) delete_term(*r.term);
    if (r.document) adds.push_back(AddOperation{stamper_.stamp(), std::move(*r.document)});
  }
  if (adds.empty()) return {};
  if (!status_->is_alive.load() || operation_sender_->send_many(adds) != adds.size()) {
    if (auto f = failure()) return std::unexpected(std::move(*f));
    return std::unexpected(WendrixError::error_in_thread("An index writer was killed."));
  }
  return {};
}

Result<void> IndexWriter::replace_from(std::shared_ptr<const DocumentSource> source,
                                       std::span<const std::optional<schema::Term>> terms) {
  if (auto f = failure()) return std::unexpected(std::move(*f));
  std::vector<AddOperation> adds;
  adds.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (terms[i]) delete_term(*terms[i]);
    // An empty document reserves nothing: the worker moves the built one in.
    adds.push_back(AddOperation{.opstamp = stamper_.stamp(),
                                .document = schema::document::CompactDoc(0, 0),
                                .source = source,
                                .entry = i});
  }
  if (adds.empty()) return {};
  if (!status_->is_alive.load() || operation_sender_->send_many(adds) != adds.size()) {
    if (auto f = failure()) return std::unexpected(std::move(*f));
    return std::unexpected(WendrixError::error_in_thread("An index writer was killed."));
  }
  return {};
}

Result<Opstamp> IndexWriter::add_document(schema::document::CompactDoc document) {
  if (auto f = failure()) return std::unexpected(std::move(*f));
  const Opstamp opstamp = stamper_.stamp();
  if (!status_->is_alive.load() ||
      !operation_sender_->send(AddOperation{opstamp, std::move(document)})) {
    if (auto f = failure()) return std::unexpected(std::move(*f));
    return std::unexpected(WendrixError::error_in_thread("An index writer was killed."));
  }
  return opstamp;
}

void IndexWriter::delete_term(const schema::Term& term) {
  auto weight = query::TermQuery(term, schema::IndexRecordOption::kBasic)
                    .weight(query::ScoringMode::disabled(index_.schema(), nullptr));
  const Opstamp opstamp = stamper_.stamp();
  if (weight) {
    delete_queue_.push(DeleteOperation{opstamp, std::move(*weight)});
    ++deletes_queued_;
  }
}

Result<void> IndexWriter::drain_workers() {
  auto [sender, receiver] = operation_channel();
  operation_sender_ = std::move(sender);
  status_ = std::make_shared<IndexWriterStatus>();
  *status_->receiver.write() = std::move(receiver);
  std::vector<Worker> old = std::move(workers_);
  workers_.clear();
  // Every handle is joined, also after an error: nothing outlives the writer.
  for (Worker& worker : old) worker.thread.join();
  drain_shares_ = std::make_shared<DrainShares>(num_threads_);
  next_slot_ = 0;
  for (Worker& worker : old) {
    if (!worker.outcome->has_value()) {
      return std::unexpected(WendrixError::error_in_thread("indexing worker ended abnormally"));
    }
    KV_TRY(**worker.outcome);
  }
  for (std::size_t i = 0; i < old.size(); ++i) KV_TRY(add_indexing_worker());
  return {};
}

Result<Opstamp> IndexWriter::commit(std::optional<std::string> payload) {
  if (auto f = failure()) return std::unexpected(std::move(*f));
  wendrix_common::log::info(kLogTarget, "Preparing commit");
  if (auto drained = drain_workers(); !drained) {
    fail(drained.error());
    return std::unexpected(std::move(drained.error()));
  }
  const Opstamp commit_opstamp = stamper_.stamp();
  wendrix_common::log::info(kLogTarget, "Prepared commit " + std::to_string(commit_opstamp));
  wendrix_common::log::info(kLogTarget, "committing " + std::to_string(commit_opstamp));
  auto committed = segment_updater_.schedule_commit(commit_opstamp, std::move(payload)).wait();
  if (!committed) {
    // The registers may already hold segments meta.json does not name: publish nothing more.
    fail(committed.error());
    return std::unexpected(std::move(committed.error()));
  }
  committed_opstamp_ = commit_opstamp;
  return commit_opstamp;
}

Result<Opstamp> IndexWriter::delete_all_documents() {
  if (auto f = failure()) return std::unexpected(std::move(*f));
  // Segments still being built hold documents added before this call.
  if (auto drained = drain_workers(); !drained) {
    fail(drained.error());
    return std::unexpected(std::move(drained.error()));
  }
  segment_updater_.remove_all_segments();
  return committed_opstamp_;
}

}  // namespace wendrix::indexer
