// The embedding queue of EMBED indexes on the statement path: batches, texts that are never
// sent, provider failures and their back-off, answers that race row changes, and restarts.

#include "kvoril_engine/vector/embed_queue.h"

#include <gtest/gtest.h>

#include <mutex>

#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_storage/posfile.h"

namespace kvoril_engine::vector {
namespace {

using exec::EngineOptions;
using exec::testing::fresh_dir;
using exec::testing::pk_key;
using exec::testing::run_ok;
using exec::testing::ScriptDriver;
using kvoril_types::value::Value;
namespace posfile = kvoril_storage::posfile;

// Encodes a single integer id as primary key bytes, the form in which both the queue and the graph
// name a row.
KeyBytes key(std::int64_t id) { return pk_key({Value::from_int(id)}); }

// A deterministic vector of a text.
std::vector<float> vec_of(const std::string& text, std::size_t dim) {
  // Equal texts give equal vectors, so a test can recompute the vector it expects and compare it
  // exactly with the one in the graph. A larger dim extends the same sequence.
  std::vector<float> v(dim, 0.0f);
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  for (std::size_t i = 0; i < dim; ++i) {
    // One generator step per component, wrapping in 32 bits. The top 24 bits over 2^24 fall in [0,
    // 1), so a component lies in [-0.5, 0.5): h >> 8 == 8388608 gives 0.0. A float holds 24 bits
    // exactly, so nothing is rounded in the conversion.
    h = h * 1664525u + 1013904223u;
    v[i] = static_cast<float>(h >> 8) / 16777216.0f - 0.5f;
  }
  return v;
}

// Stands in for the provider: it records each batch it is given and answers as the mode says. The
// mutex covers the whole call, so a mode change never falls into the middle of an answer.
class ScriptedEmbedder final : public embed::Embedder {
 public:
  enum class Mode { Healthy, Fail, WrongLength, Short };
  explicit ScriptedEmbedder(std::size_t dim) : dim_(dim) {}
  std::string debug_string() const override { return "ScriptedEmbedder"; }
  std::expected<std::vector<std::vector<float>>, EngineError> embed(
      const std::vector<std::string>& texts) const override {
    std::lock_guard lock(mu_);
    // Recorded before the mode is looked at, so a failed call counts in batches() and texts_sent()
    // as well.
    batches_.push_back(texts);
    if (before_answer_) before_answer_();
    std::vector<std::vector<float>> out;
    switch (mode_) {
      case Mode::Fail:
        return std::unexpected(EngineError::unsupported("inference: provider down"));
      case Mode::WrongLength:
        // The number of vectors is right and each is one component too long, so only a check of
        // the length can notice it.
        for (const auto& t : texts) out.push_back(vec_of(t, dim_ + 1));
        return out;
      case Mode::Short:
        // Leaves out the last vector: 3 texts get 2 answers. Writing the bound as i + 1 < size()
        // also keeps an empty batch from wrapping below zero.
        for (std::size_t i = 0; i + 1 < texts.size(); ++i) out.push_back(vec_of(texts[i], dim_));
        return out;
      case Mode::Healthy:
        break;
    }
    for (const auto& t : texts) out.push_back(vec_of(t, dim_));
    return out;
  }
  std::size_t dim() const override { return dim_; }

  void set_mode(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
  }
  // Runs inside the provider call, as another statement would between peek and apply.
  void set_before_answer(std::function<void()> f) {
    std::lock_guard lock(mu_);
    before_answer_ = std::move(f);
  }
  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::size_t texts_sent() const {
    std::size_t n = 0;
    for (const auto& b : batches()) n += b.size();
    return n;
  }

 private:
  std::size_t dim_;
  mutable std::mutex mu_;
  // Mutable because embed() is const in the interface and still has to record.
  mutable std::vector<std::vector<std::string>> batches_;
  Mode mode_ = Mode::Healthy;
  std::function<void()> before_answer_;
};

// The operating system's files, counting the renames that install a vector snapshot.
class CountingFs final : public posfile::FileSystem {
 public:
  posfile::Result<posfile::FileRef> open(const std::filesystem::path& p,
                                         const posfile::OpenOptions& o) override {
    return real_->open(p, o);
  }
  posfile::Result<void> rename(const std::filesystem::path& from,
                               const std::filesystem::path& to) override {
    // Counted by the extension of the target, so a rename to vector/e.hnsw counts and one to
    // another kind of file does not.
    if (to.extension() == ".hnsw") ++snapshots;
    return real_->rename(from, to);
  }
  posfile::Result<void> remove_file(const std::filesystem::path& p) override {
    return real_->remove_file(p);
  }
  posfile::Result<void> hard_link(const std::filesystem::path& a,
                                  const std::filesystem::path& b) override {
    return real_->hard_link(a, b);
  }
  posfile::Result<void> create_dir_all(const std::filesystem::path& p,
                                       std::uint32_t mode) override {
    return real_->create_dir_all(p, mode);
  }
  posfile::Result<void> remove_dir_all(const std::filesystem::path& p) override {
    return real_->remove_dir_all(p);
  }
  posfile::Result<std::vector<std::string>> list_dir(const std::filesystem::path& p) override {
    return real_->list_dir(p);
  }
  posfile::Result<void> sync_dir(const std::filesystem::path& p) override {
    return real_->sync_dir(p);
  }
  posfile::Result<posfile::Stat> stat(const std::filesystem::path& p) override {
    return real_->stat(p);
  }
  std::atomic<int> snapshots{0};

 private:
  posfile::FileSystemRef real_ = posfile::default_file_system();
};

struct Fixture {
  // Has to stay declared before d: members are initialized in declaration order, and d's
  // initializer calls options(), which reads fs.
  std::shared_ptr<CountingFs> fs = std::make_shared<CountingFs>();
  std::shared_ptr<ScriptedEmbedder> embedder = std::make_shared<ScriptedEmbedder>(4);
  ScriptDriver d;

  explicit Fixture(const std::string& name) : d(fresh_dir(name), options()) {
    run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
    // Set on the database that the script has just opened. A test that reopens sets the embedder
    // again on the database it gets then.
    d.db()->set_embedder(embedder);
  }
  EngineOptions options() const {
    EngineOptions o;
    o.fs = fs;
    return o;
  }
  // Looked up through d.db() on each call instead of being kept, so it follows the driver across a
  // reopen.
  VectorIndexes& state() { return *vector_state(*d.db()); }
  Hnsw& graph() { return state().vector_graphs.at("e"); }
  // Returns a copy. An index without a queue entry and one with an empty set look the same to the
  // tests.
  std::set<KeyBytes> queued() {
    auto q = state().embed_queue.find("e");
    return q == state().embed_queue.end() ? std::set<KeyBytes>{} : q->second;
  }
  // The graph's vector of the row, or none.
  std::optional<std::vector<float>> vector_of(std::int64_t id) {
    auto at = graph().find(key(id));
    if (!at) return std::nullopt;
    // Expects plain floats: std::get throws if the graph holds quantized codes.
    return std::get<std::vector<float>>(graph().stored(*at));
  }
  // Inserts the ids of [from, to) in one statement: (0, 2) gives "(0, 'text 0'), (1, 'text 1')".
  // The range must not be empty, or VALUES is left without a row.
  void insert_texts(int from, int to) {
    std::string sql = "INSERT INTO t (id, body) VALUES ";
    for (int i = from; i < to; ++i)
      sql += (i > from ? ", (" : "(") + std::to_string(i) + ", 'text " + std::to_string(i) + "')";
    run_ok(d, sql + "\n");
  }
};

TEST(EmbedQueueTest, CreateEmbedsEveryTextInBatchesOf32AndSavesOnce) {
  Fixture f("embed_create");
  f.insert_texts(0, 100);
  // Five rows that have nothing to embed, one for each way a body can fail to be a non-empty
  // string.
  run_ok(f.d,
         "INSERT INTO t (id, body) VALUES (100, ''), (101, 7), (102, NULL), (103, ['x'])\n"
         "INSERT INTO t (id, other) VALUES (104, 'no body')\n");
  // Taken just before the CREATE, so that the difference below counts only the snapshots of that
  // statement.
  const int before = f.fs->snapshots.load();
  run_ok(f.d, "CREATE VECTOR INDEX e ON t (body) DIM 4 USING l2 EMBED\n");
  std::vector<std::size_t> sizes;
  for (const auto& b : f.embedder->batches()) sizes.push_back(b.size());
  // 100 texts make 3 full batches of 32, which is 96, and a last one of 4.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 32, 32, 4}));
  EXPECT_EQ(f.embedder->texts_sent(), 100u);  // no empty, numeric, null or missing text
  EXPECT_EQ(f.graph().live(), 100u);
  EXPECT_TRUE(f.queued().empty());
  EXPECT_EQ(f.vector_of(7), vec_of("text 7", 4));
  // Four batches were applied but the graph was installed once, so the save follows the whole
  // drain and not each batch.
  EXPECT_EQ(f.fs->snapshots.load() - before, 1);
  EXPECT_FALSE(f.graph().dirty());
  EXPECT_EQ(f.d.exec("exists vector/e.hnsw"), std::vector<std::string>{"yes"});

  // Later writes are embedded by the statement that made them; a text that becomes a number
  // leaves the graph without a provider call.
  run_ok(f.d, "UPDATE t SET body = 'changed' WHERE id = 3\nUPDATE t SET body = 5 WHERE id = 4\n");
  EXPECT_EQ(f.vector_of(3), vec_of("changed", 4));
  EXPECT_EQ(f.vector_of(4), std::nullopt);
  // 100 from the CREATE plus the one for 'changed'; the number 5 added none.
  EXPECT_EQ(f.embedder->texts_sent(), 101u);
}

TEST(EmbedQueueTest, ProviderFailuresKeepRowsQueuedAndBackOff) {
  struct Case {
    ScriptedEmbedder::Mode mode;
    std::string log;
    std::size_t embedded;  // rows in the graph after the failing drain
  } cases[] = {
      {ScriptedEmbedder::Mode::Fail,
       "kvoril: embedding failed for 'e' (unsupported: inference: provider down); rows stay "
       "queued, will retry",
       0},
      {ScriptedEmbedder::Mode::WrongLength,
       "kvoril: embedder dimension mismatch for 'e' \u2014 pausing embed", 0},
      {ScriptedEmbedder::Mode::Short,
       "kvoril: embedding failed for 'e' (the provider returned 2 vectors for 3 texts); rows "
       "stay queued, will retry",
       2},
  };
  for (const auto& c : cases) {
    Fixture f("embed_failures");
    run_ok(f.d, "CREATE VECTOR INDEX e ON t (body) DIM 4 USING l2 EMBED\n");
    // Set after the CREATE, which found an empty table, so the first provider call is the one for
    // the three inserted rows.
    f.embedder->set_mode(c.mode);
    ::testing::internal::CaptureStderr();
    f.insert_texts(0, 3);
    // Two more statements that would each drain the queue if no pause were kept.
    run_ok(f.d, "SELECT id FROM t\nSELECT id FROM t\n");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    // One provider call: the statements right after the failure wait out the back-off.
    EXPECT_EQ(f.embedder->batches().size(), 1u) << c.log;
    EXPECT_EQ(f.graph().live(), c.embedded) << c.log;
    EXPECT_EQ(f.queued().size(), 3 - c.embedded) << c.log;
    // Still the delay of a first failure; a second one would have doubled it to 2 seconds. The
    // short answer backs off too, although 2 of its 3 rows were embedded.
    EXPECT_EQ(f.state().embed_backoff.at("e").delay, std::chrono::seconds(1));

    // Once the pause has passed and the provider is healthy, the next statement embeds the rest
    // and forgets the back-off.
    f.embedder->set_mode(ScriptedEmbedder::Mode::Healthy);
    // Moves the due time to now, so the test need not sleep through the pause.
    f.state().embed_backoff.at("e").due = EmbedBackoff::Clock::now();
    run_ok(f.d, "SELECT id FROM t\n");
    EXPECT_EQ(f.graph().live(), 3u) << c.log;
    EXPECT_TRUE(f.queued().empty()) << c.log;
    EXPECT_FALSE(f.state().embed_backoff.contains("e"));
    // Row 2 is the one that went without a vector in all three cases, the short answer included.
    EXPECT_EQ(f.vector_of(2), vec_of("text 2", 4));
  }
}

TEST(EmbedQueueTest, BackoffDoublesToAMinute) {
  EmbedBackoff b;
  const auto t0 = EmbedBackoff::Clock::now();
  EXPECT_TRUE(b.ready(t0));
  std::vector<int> delays;
  for (int i = 0; i < 9; ++i) {
    // Each failure is recorded at the same instant t0, so after the loop the due time is t0 plus
    // the last delay alone.
    b.failed(t0);
    delays.push_back(
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(b.delay).count()));
  }
  // Doubling would give 64 after 32; the cap turns that and the later ones into 60.
  EXPECT_EQ(delays, (std::vector<int>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // The pause ends exactly at its due time: at 59 seconds it still holds, at 60 it is over.
  EXPECT_FALSE(b.ready(t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(b.ready(t0 + std::chrono::seconds(60)));
}

TEST(EmbedQueueTest, AnswersThatRaceRowChangesApplyOnlyToUnchangedRows) {
  Fixture f("embed_races");
  run_ok(f.d, "CREATE VECTOR INDEX e ON t (body) DIM 4 USING l2 EMBED\n");
  // Keeps the INSERT from embedding its own rows, so they are still queued for the peek below.
  f.embedder->set_mode(ScriptedEmbedder::Mode::Fail);
  f.insert_texts(0, 4);
  Database& db = *f.d.db();
  // Peek and apply are called by hand here, which lets the test place row changes between them.
  EmbedBatch batch = peek_embed_batch(db, "e", 32);
  ASSERT_EQ(batch.keys.size(), 4u);
  // While the provider works: row 1 gets a new text, row 2 goes, row 3 loses its text.
  run_ok(f.d,
         "UPDATE t SET body = 'newer' WHERE id = 1\nDELETE FROM t WHERE id = 2\n"
         "UPDATE t SET body = '' WHERE id = 3\n");
  std::vector<std::vector<float>> vectors;
  for (const auto& text : batch.texts) vectors.push_back(vec_of(text, 4));
  apply_embeddings(db, "e", batch, vectors);
  EXPECT_EQ(f.vector_of(0), vec_of("text 0", 4));
  EXPECT_EQ(f.vector_of(1), std::nullopt);  // the vector of the old text is not applied
  EXPECT_EQ(f.vector_of(2), std::nullopt);
  EXPECT_EQ(f.vector_of(3), std::nullopt);
  // Row 0 got its vector, row 2 is gone and row 3 has nothing to embed. Row 1 stays, as its new
  // text has no vector yet.
  EXPECT_EQ(f.queued(), (std::set<KeyBytes>{key(1)}));

  // A short answer leaves the rows without a vector queued.
  EmbedBatch again = peek_embed_batch(db, "e", 32);
  ASSERT_EQ(again.texts, (std::vector<std::string>{"newer"}));
  apply_embeddings(db, "e", again, {});
  EXPECT_EQ(f.queued(), (std::set<KeyBytes>{key(1)}));
  apply_embeddings(db, "e", again, {vec_of("newer", 4)});
  EXPECT_EQ(f.vector_of(1), vec_of("newer", 4));
  EXPECT_TRUE(f.queued().empty());

  // A peek drops queued rows that can never be embedded and sends nothing for them.
  ASSERT_EQ(f.d.exec("put t [9] {\"body\": 9}"), std::vector<std::string>{"ok"});
  // Row 9 exists but its body is a number. Both keys are put into the queue directly, since the
  // point is what the peek does with them.
  f.state().embed_queue["e"].insert(key(9));
  f.state().embed_queue["e"].insert(key(77));  // no such row
  EXPECT_TRUE(peek_embed_batch(db, "e", 32).keys.empty());
  EXPECT_TRUE(f.queued().empty());
}

TEST(EmbedQueueTest, ReopenQueuesOnlyRowsTheGraphLacksOrMayHoldStale) {
  Fixture f("embed_reopen");
  f.insert_texts(0, 40);
  run_ok(f.d, "CREATE VECTOR INDEX e ON t (body) DIM 4 USING l2 EMBED\n");
  ASSERT_EQ(f.graph().live(), 40u);
  // The watermark reached once the queue was empty; the rest of the test compares against it.
  const Hlc settled = f.state().vector_watermarks.at("e");
  EXPECT_GT(settled, (Hlc{0, 0}));

  // A clean reopen after the queue emptied sends nothing.
  run_ok(f.d, "reopen\n");
  ASSERT_EQ(f.graph().live(), 40u);
  EXPECT_EQ(f.state().vector_watermarks.at("e"), settled);
  f.d.db()->set_embedder(f.embedder);
  enqueue_all_managed_unembedded(*f.d.db());
  EXPECT_TRUE(f.queued().empty());
  run_ok(f.d, "SELECT id FROM t\n");
  // The embedder object outlives the reopen and its count goes on, so 40 means that nothing was
  // sent again.
  EXPECT_EQ(f.embedder->texts_sent(), 40u);
  EXPECT_EQ(f.state().vector_watermarks.at("e"), settled);

  // While the provider fails: an update, a delete and an insert. The graph saved now keeps
  // the old watermark, as the queue is not empty.
  f.embedder->set_mode(ScriptedEmbedder::Mode::Fail);
  run_ok(f.d,
         "UPDATE t SET body = 'renewed' WHERE id = 5\nDELETE FROM t WHERE id = 6\n"
         "INSERT INTO t (id, body) VALUES (50, 'fifty')\n");
  EXPECT_EQ(f.state().vector_watermarks.at("e"), settled);
  save_vector_indexes(*f.d.db());
  run_ok(f.d, "reopen\n");
  // Row 5 has a vector but changed after the watermark, row 50 has none, and row 6 no longer
  // exists. The other rows are not queued.
  EXPECT_EQ(f.queued(), (std::set<KeyBytes>{key(5), key(50)}));
  EXPECT_EQ(f.vector_of(5), vec_of("text 5", 4));  // searchable with the old text meanwhile
  EXPECT_EQ(f.vector_of(6), std::nullopt);

  f.embedder->set_mode(ScriptedEmbedder::Mode::Healthy);
  const std::size_t sent = f.embedder->texts_sent();
  f.d.db()->set_embedder(f.embedder);
  enqueue_all_managed_unembedded(*f.d.db());
  // No due time is reset here: the pause from the failures before the reopen does not hold this
  // statement back.
  run_ok(f.d, "SELECT id FROM t\n");
  // The explicit enqueue above found rows that the reopen had already queued, and each is still
  // sent once.
  EXPECT_EQ(f.embedder->texts_sent() - sent, 2u);
  EXPECT_EQ(f.vector_of(5), vec_of("renewed", 4));
  EXPECT_EQ(f.vector_of(50), vec_of("fifty", 4));
  // 40 less row 6 plus row 50; row 5 only had its vector replaced.
  EXPECT_EQ(f.graph().live(), 40u);
  EXPECT_GT(f.state().vector_watermarks.at("e"), settled);
}

}  // namespace
}  // namespace kvoril_engine::vector
