// Ranked OR queries of 1, 2 and 3 terms, top 10, on real prose: the kernel's documentation cut
// into paragraphs (wendrix_doc_corpus.h), indexed untimed three times from the same tokens of
// this library's "default" analyzer: here as one segment, in Xapian (a posting per token with its
// position, BM25Weight(1.2, 0, 1, 0.75, 0.5)) and in SQLite FTS5 (the tokens joined by blanks,
// unicode61 without diacritic removal, ORDER BY rank). Both peers run in-process on this thread.
//
// 300 seeded queries of each size draw every term from one of three document-frequency bands
// (10-100, 100-10,000, above 10,000). Each engine runs one warm pass and then 5 timed passes;
// p50 and p99 per engine and size are printed with our ratio to the faster peer. Before timing,
// every query must count the same matches in all three engines, or the run fails.
//
// Then 300 seeded phrases of 2 and 3 words (150 each), cut from the corpus's own token runs: a
// phrase query here, OP_PHRASE with the phrase's length as window in Xapian, a quoted phrase in
// FTS5; top 10 and counts as above.
//
// Then, over 10^6 generated Zipf documents in one segment, the documents block-max scores for
// k = 10 against the documents exhaustive scoring visits.
//
// Run under `taskset -c 0`. Without the corpus or Xapian the comparison is skipped with a message.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef KVORIL_BENCH_HAVE_XAPIAN  // set by the build when libxapian-dev is there
#include <xapian.h>
#endif

#include "wendrix/collector/top_collectors.h"
#include "wendrix/collector/top_n_computer.h"
#include "wendrix/core/searcher.h"
#include "wendrix/directory/mmap_directory/mmap_directory.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/index/index.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/boolean_query/block_wand.h"
#include "wendrix/query/boolean_query/boolean_query.h"
#include "wendrix/query/phrase_query/phrase_query.h"
#include "wendrix/query/term_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/schema/document/owned_value.h"
#include "wendrix/tokenizer/tokenizer_manager.h"
#include "wendrix_doc_corpus.h"

namespace {

namespace fs = std::filesystem;
namespace schema = wendrix::schema;
namespace query = wendrix::query;
using Clock = std::chrono::steady_clock;
using schema::document::CompactDoc;
using schema::document::OwnedValue;
using Terms = std::vector<std::string>;

// Handed to the single worker as its memory budget. Were it too small for the texts, the worker
// could write more than one segment, and OurIndex stops the run on that.
constexpr std::uint64_t kBudget = 2'000'000'000;
constexpr int kQueriesPerSize = 300;
// With 300 queries per size this gives 1500 samples for each percentile of the OR queries, and 750
// for the phrases.
constexpr int kTimedPasses = 5;
// The FTS5 statement spells the same limit out as LIMIT 10, so the two have to change together.
constexpr std::size_t kTop = 10;

// Does not return, so callers may use a result right after checking it, without an else branch.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "wendrix_query_bench: %s\n", message.c_str());
  std::exit(1);
}

// Positions are recorded because the phrase queries need them. The body is the only field and so
// has number 0, which the documents and queries below use directly.
schema::Schema body_schema() {
  schema::SchemaBuilder b;
  schema::TextOptions body;
  body.indexing =
      schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions, true, "default"};
  (void)b.add_field(schema::FieldEntry("body", schema::FieldType::str(body)));
  return std::move(b).build();
}

// The index's texts are the tokens joined by blanks, which the analyzer gives back unchanged.
std::vector<Terms> tokenize(const wendrix_bench::Corpus& c) {
  auto analyzer = wendrix::tokenizer::TokenizerManager::default_().get("default");
  if (!analyzer) fail("no default analyzer");
  std::vector<Terms> out;
  // Each paragraph yields one entry, even one without tokens, so all engines index the same number
  // of documents in the same order.
  out.reserve(c.docs.size());
  for (const wendrix_bench::Paragraph& p : c.docs) {
    Terms tokens;
    auto stream = analyzer->token_stream(p.body);
    while (stream.advance()) tokens.push_back(stream.token().text);
    out.push_back(std::move(tokens));
  }
  return out;
}

std::string joined(const Terms& tokens) {
  std::string text;
  for (const std::string& t : tokens) {
    // The blank goes in only once there is text before it, so two tokens a and b give "a b" and an
    // empty list gives an empty string.
    if (!text.empty()) text += ' ';
    text += t;
  }
  return text;
}

// One segment of the given texts, written by one worker whose budget holds them all.
struct OurIndex {
  // Both members are optional because they are filled in the constructor body, after calls that
  // can fail. The reader is declared last and is therefore destroyed before the index.
  std::optional<wendrix::index::Index> index;
  std::optional<wendrix::reader::IndexReader> reader;

  OurIndex(std::unique_ptr<wendrix::directory::Directory> dir,
           const std::vector<std::string>& texts) {
    auto created = wendrix::index::IndexBuilder().schema(body_schema()).create(std::move(dir));
    if (!created) fail(created.error().to_string());
    index.emplace(std::move(*created));
    {
      // The inner block ends the writer's life before the reader is opened. One worker thread is
      // asked for, since several would each write segments of their own.
      auto writer = wendrix::indexer::IndexWriter::create(*index, kBudget, 1);
      if (!writer) fail(writer.error().to_string());
      for (const std::string& text : texts) {
        CompactDoc doc;
        (void)doc.add_field(0, OwnedValue::str(text));
        if (!(*writer)->add_document(std::move(doc))) fail("add_document failed");
      }
      // The commit has to come before the reader is built: with the manual reload policy the
      // reader keeps showing the state it was opened on.
      if (auto committed = (*writer)->commit(); !committed) fail(committed.error().to_string());
    }
    auto opened =
        index->reader_builder().reload_policy(wendrix::reader::ReloadPolicy::kManual).try_into();
    if (!opened) fail(opened.error().to_string());
    reader.emplace(std::move(*opened));
    const std::size_t segments = reader->searcher().segment_readers().size();
    // The block-max part reads segment 0 alone, so a second segment would silently drop documents
    // from its figures. The check turns that into a failed run.
    if (segments != 1) fail("the index has " + std::to_string(segments) + " segments, not 1");
  }
  wendrix::core::Searcher searcher() const { return reader->searcher(); }
};

// Builds one optional clause per term, so a document matches when it holds at least one of them.
// The clauses ask for frequencies but not positions, which an OR query has no use for.
query::BooleanQuery or_query(const Terms& terms) {
  std::vector<query::BooleanQuery::Clause> clauses;
  for (const std::string& t : terms) {
    clauses.emplace_back(
        query::Occur::Should,
        std::make_unique<query::TermQuery>(schema::Term::from_field_text(schema::Field(0), t),
                                           schema::IndexRecordOption::kWithFreqs));
  }
  return query::BooleanQuery(std::move(clauses), 1);
}

// The order of the terms is the order of the words in the phrase.
wendrix::query::PhraseQuery phrase_query(const Terms& terms) {
  std::vector<schema::Term> list;
  for (const std::string& t : terms)
    list.push_back(schema::Term::from_field_text(schema::Field(0), t));
  auto q = query::PhraseQuery::new_(std::move(list));
  if (!q) fail(q.error().to_string());
  return std::move(*q);
}

// 150 phrases of 2 words and 150 of 3, each a run of consecutive tokens of a random document.
std::vector<Terms> draw_phrases(const std::vector<Terms>& docs) {
  // The fixed seed makes each run draw the same phrases from the same corpus.
  std::mt19937_64 rng(20261221);
  std::vector<Terms> out;
  for (std::size_t size = 2; size <= 3; ++size) {
    // The bound is a running total: 150 after the phrases of 2 words, 300 after those of 3. The
    // loop ends only if some document has at least as many tokens as the phrase has words.
    while (out.size() < (size - 1) * kQueriesPerSize / 2) {
      const Terms& tokens = docs[rng() % docs.size()];
      // Also keeps the unsigned subtraction in the next step from wrapping.
      if (tokens.size() < size) continue;
      // The added 1 lets the last possible run be drawn: for 5 tokens and 3 words the start is 0,
      // 1 or 2.
      const std::size_t start = rng() % (tokens.size() - size + 1);
      out.emplace_back(tokens.begin() + static_cast<long>(start),
                       tokens.begin() + static_cast<long>(start + size));
    }
  }
  return out;
}

// Draws 300 queries of each size, every term from a random band of document frequencies.
std::vector<Terms> draw_queries(const std::vector<Terms>& docs) {
  // Counts documents, not occurrences. The tokens of each document are sorted and stripped of
  // repeats first, so a text "a b a" adds 1 for a and 1 for b.
  std::unordered_map<std::string, std::uint32_t> df;
  for (const Terms& tokens : docs) {
    std::vector<std::string> distinct(tokens.begin(), tokens.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const std::string& t : distinct) ++df[t];
  }
  std::vector<std::string> bands[3];
  // The bands do not overlap: a term in 100 documents falls in the first, one in 10,000 in the
  // second. Terms in fewer than 10 documents are in no band and are never drawn.
  for (const auto& [t, n] : df) {
    if (n >= 10 && n <= 100) bands[0].push_back(t);
    if (n > 100 && n <= 10'000) bands[1].push_back(t);
    if (n > 10'000) bands[2].push_back(t);
  }
  for (auto& band : bands) {
    // The hash map yields terms in an unspecified order. Sorting fixes what each index means, so
    // the seeded generator picks the same terms on each run.
    std::sort(band.begin(), band.end());
    // An empty band would also make the draw below divide by zero.
    if (band.empty()) fail("a document-frequency band is empty");
  }
  std::printf("bands: %zu terms with df 10-100, %zu with 100-10000, %zu above 10000\n",
              bands[0].size(), bands[1].size(), bands[2].size());
  std::mt19937_64 rng(20261219);
  std::vector<Terms> out;
  for (int size = 1; size <= 3; ++size) {
    for (int q = 0; q < kQueriesPerSize; ++q) {
      Terms terms;
      while (static_cast<int>(terms.size()) < size) {
        // The band is drawn before the term, so rare, middling and frequent terms have about the
        // same chance although the bands differ greatly in size.
        const auto& band = bands[rng() % 3];
        const std::string& t = band[rng() % band.size()];
        // A repeated term is dropped and drawn again, which keeps the query's length equal to its
        // number of distinct terms. Three non-empty bands without overlap hold at least three
        // terms, so the loop can finish.
        if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(t);
      }
      out.push_back(std::move(terms));
    }
  }
  return out;
}

// An engine: a top-10 search and an exact match count, for OR queries and for phrases.
struct Engine {
  // The functions own what they need through shared pointers, so an Engine can be copied into a
  // vector and outlive the function that made it. Each takes plain terms and builds its engine's
  // query inside the call, which puts that cost into the measured latency for all three engines
  // alike.
  std::string name;
  std::function<std::size_t(const Terms&)> top;
  std::function<std::uint64_t(const Terms&)> count;
  std::function<std::size_t(const Terms&)> phrase_top;
  std::function<std::uint64_t(const Terms&)> phrase_count;
};

Engine ours(const OurIndex& index) {
  // One searcher is shared by the four functions, so searches and counts see the same state of the
  // index.
  auto searcher = std::make_shared<wendrix::core::Searcher>(index.searcher());
  Engine e;
  e.name = "wendrix";
  e.top = [searcher](const Terms& terms) {
    auto hits = searcher->search(
        or_query(terms),
        wendrix::collector::TopBySortKeyCollector<wendrix::collector::SortBySimilarityScore>(0,
                                                                                             kTop));
    if (!hits) fail(hits.error().to_string());
    return hits->size();
  };
  // Counts through the query itself instead of the top-10 collector, which stops at 10 hits.
  e.count = [searcher](const Terms& terms) {
    auto n = or_query(terms).count(*searcher);
    if (!n) fail(n.error().to_string());
    return *n;
  };
  e.phrase_top = [searcher](const Terms& terms) {
    auto hits = searcher->search(
        phrase_query(terms),
        wendrix::collector::TopBySortKeyCollector<wendrix::collector::SortBySimilarityScore>(0,
                                                                                             kTop));
    if (!hits) fail(hits.error().to_string());
    return hits->size();
  };
  e.phrase_count = [searcher](const Terms& terms) {
    auto n = phrase_query(terms).count(*searcher);
    if (!n) fail(n.error().to_string());
    return *n;
  };
  return e;
}

#ifdef KVORIL_BENCH_HAVE_XAPIAN
Engine xapian(const fs::path& dir, const std::vector<Terms>& docs) {
  {
    // The writable database is closed at the end of this block, after the commit, and the searches
    // then run on a separate read-only handle.
    Xapian::WritableDatabase db(dir.native(), Xapian::DB_CREATE_OR_OVERWRITE);
    for (const Terms& tokens : docs) {
      Xapian::Document doc;
      Xapian::termpos pos = 0;
      // Positions run 1, 2, 3 and so on within a document. A repeated token is added again at its
      // new position, which also raises its frequency in that document.
      for (const std::string& t : tokens) doc.add_posting(t, ++pos);
      db.add_document(doc);
    }
    db.commit();
  }
  auto db = std::make_shared<Xapian::Database>(dir.native());
  auto enquire = std::make_shared<Xapian::Enquire>(*db);
  // Set once: the scheme stays with the Enquire object while each search replaces only the query.
  enquire->set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
  Engine e;
  e.name = "xapian";
  e.top = [enquire](const Terms& terms) {
    enquire->set_query(Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()));
    return static_cast<std::size_t>(enquire->get_mset(0, kTop).size());
  };
  e.count = [db, enquire](const Terms& terms) {
    enquire->set_query(Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()));
    // Asks for no results but has Xapian check at least as many documents as the database holds.
    // Without that third argument it may stop early and give only an estimate.
    const Xapian::MSet all = enquire->get_mset(0, 0, db->get_doccount());
    // When the lower and upper bounds agree, the estimate returned below is the exact count.
    if (all.get_matches_lower_bound() != all.get_matches_upper_bound()) fail("inexact count");
    return static_cast<std::uint64_t>(all.get_matches_estimated());
  };
  auto phrase = [](const Terms& terms) {
    // A window as long as the phrase leaves no room for a word in between: for 3 words the matches
    // must fill 3 positions in a row, in order.
    return Xapian::Query(Xapian::Query::OP_PHRASE, terms.begin(), terms.end(), terms.size());
  };
  e.phrase_top = [enquire, phrase](const Terms& terms) {
    enquire->set_query(phrase(terms));
    return static_cast<std::size_t>(enquire->get_mset(0, kTop).size());
  };
  e.phrase_count = [db, enquire, phrase](const Terms& terms) {
    enquire->set_query(phrase(terms));
    const Xapian::MSet all = enquire->get_mset(0, 0, db->get_doccount());
    if (all.get_matches_lower_bound() != all.get_matches_upper_bound()) fail("inexact count");
    return static_cast<std::uint64_t>(all.get_matches_estimated());
  };
  return e;
}
#endif

// Owns the connection and its two statements, and is held by shared pointer so that the destructor
// runs once, after the last function using it is gone. The statements are finalized first because
// sqlite3_close refuses a connection that still has open ones; finalizing a null statement does
// nothing.
struct Fts5 {
  sqlite3* db = nullptr;
  sqlite3_stmt* top = nullptr;
  sqlite3_stmt* count = nullptr;
  ~Fts5() {
    sqlite3_finalize(top);
    sqlite3_finalize(count);
    sqlite3_close(db);
  }
};

// Terms a and b become "a" OR "b", with the quotes in the string. The quotes make FTS5 take each
// token as text and not as part of its query syntax.
std::string match_text(const Terms& terms) {
  std::string m;
  for (const std::string& t : terms) m += (m.empty() ? "\"" : " OR \"") + t + "\"";
  return m;
}

// One pair of quotes around all the words makes FTS5 treat them as a phrase, where match_text
// quotes each word alone.
std::string phrase_text(const Terms& terms) { return "\"" + joined(terms) + "\""; }

Engine fts5(const fs::path& file, const std::vector<Terms>& docs) {
  auto f = std::make_shared<Fts5>();
  sqlite3_stmt* insert = nullptr;
  // The steps are chained, so the first failure skips the rest and the check after the last
  // statement reports it. The explicit BEGIN puts all inserts into one transaction; otherwise each
  // row would be committed on its own.
  bool ok = sqlite3_open(file.c_str(), &f->db) == SQLITE_OK &&
            sqlite3_exec(f->db,
                         "CREATE VIRTUAL TABLE t USING fts5(body, tokenize = \"unicode61 "
                         "remove_diacritics 0\")",
                         nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(f->db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(f->db, "INSERT INTO t(body) VALUES (?1)", -1, &insert, nullptr) ==
                SQLITE_OK;
  for (std::size_t i = 0; ok && i < docs.size(); ++i) {
    const std::string text = joined(docs[i]);
    // SQLITE_TRANSIENT makes SQLite copy the text, which is gone at the end of each round.
    sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    // The reset is needed before the next round can bind a new text to the same statement.
    ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
  }
  sqlite3_finalize(insert);
  // The two query statements are prepared once here and reused, so the timed calls bind and step
  // but do not parse SQL.
  ok = ok && sqlite3_exec(f->db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(f->db, "SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rank LIMIT 10", -1,
                          &f->top, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(f->db, "SELECT count(*) FROM t WHERE t MATCH ?1", -1, &f->count,
                          nullptr) == SQLITE_OK;
  if (!ok) fail(std::string("FTS5: ") + sqlite3_errmsg(f->db));
  auto top = [f](const std::string& m) {
    sqlite3_bind_text(f->top, 1, m.data(), static_cast<int>(m.size()), SQLITE_TRANSIENT);
    std::size_t rows = 0;
    while (sqlite3_step(f->top) == SQLITE_ROW) ++rows;
    // Readies the statement for the next call: SQLite rejects a bind on a statement that has been
    // stepped and not reset.
    sqlite3_reset(f->top);
    return rows;
  };
  auto count = [f](const std::string& m) {
    sqlite3_bind_text(f->count, 1, m.data(), static_cast<int>(m.size()), SQLITE_TRANSIENT);
    std::uint64_t n = 0;
    if (sqlite3_step(f->count) == SQLITE_ROW) n = sqlite3_column_int64(f->count, 0);
    sqlite3_reset(f->count);
    return n;
  };
  Engine e;
  e.name = "fts5";
  e.top = [top](const Terms& terms) { return top(match_text(terms)); };
  e.count = [count](const Terms& terms) { return count(match_text(terms)); };
  e.phrase_top = [top](const Terms& terms) { return top(phrase_text(terms)); };
  e.phrase_count = [count](const Terms& terms) { return count(phrase_text(terms)); };
  return e;
}

// Takes the samples by value because it sorts them. The list must not be empty. The index is p
// times the size, rounded down: with 1500 samples p50 reads index 750 and p99 index 1485. The cap
// keeps p = 1 on the last element.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()));
  return v[i];
}

using TopFn = std::function<std::size_t(const Terms&)>;
using CountFn = std::function<std::uint64_t(const Terms&)>;

// Latencies in microseconds per query size, over the timed passes.
std::map<int, std::vector<double>> time_engine(const Engine& e, const TopFn& top,
                                               const std::vector<Terms>& queries) {
  // The untimed warm pass fills caches before any sample is taken.
  for (const Terms& q : queries) top(q);
  std::map<int, std::vector<double>> out;
  for (int pass = 0; pass < kTimedPasses; ++pass) {
    // Each pass walks the whole list, so two runs of one query are separated by all the others.
    for (const Terms& q : queries) {
      const auto start = Clock::now();
      const std::size_t hits = top(q);
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      // Checked after the clock has been read, so it adds nothing to the sample.
      if (hits > kTop) fail(e.name + " returned more than 10 hits");
      out[static_cast<int>(q.size())].push_back(us);
    }
  }
  return out;
}

// Checks that every query counts the same in the three engines, then times them and prints
// p50 and p99 per query size with our ratio to the faster peer.
void compare_engines(const std::vector<Engine>& engines, const std::vector<Terms>& queries,
                     const char* size_label, TopFn Engine::*top, CountFn Engine::*count,
                     std::string (*describe)(const Terms&)) {
  // Expects exactly three engines in the order wendrix, xapian, fts5, since the messages and the
  // ratio go by index. The member pointers choose between the OR and the phrase functions, and
  // describe turns a query into readable text.
  int differing = 0;
  for (const Terms& q : queries) {
    std::uint64_t counts[3];
    for (int i = 0; i < 3; ++i) counts[i] = (engines[i].*count)(q);
    if (counts[0] != counts[1] || counts[0] != counts[2]) {
      ++differing;
      std::printf("counts differ for %s: wendrix %llu, xapian %llu, fts5 %llu\n",
                  describe(q).c_str(), static_cast<unsigned long long>(counts[0]),
                  static_cast<unsigned long long>(counts[1]),
                  static_cast<unsigned long long>(counts[2]));
    }
  }
  // Each differing query has been printed by now, so one failed run shows them all. Nothing is
  // timed unless the counts agree.
  if (differing > 0) fail(std::to_string(differing) + " queries count differently");
  std::printf("all %zu queries count the same matches in the three engines\n", queries.size());

  std::vector<std::map<int, std::vector<double>>> times;
  for (const Engine& e : engines) times.push_back(time_engine(e, e.*top, queries));
  std::printf("%-6s %-8s %10s %10s\n", size_label, "engine", "p50_us", "p99_us");
  // The three maps have the same keys because each engine ran the same queries, so the sizes of
  // the first serve for all.
  for (const auto& [size, unused] : times[0]) {
    double p50[3];
    double p99[3];
    for (int i = 0; i < 3; ++i) {
      p50[i] = percentile(times[i][size], 0.50);
      p99[i] = percentile(times[i][size], 0.99);
      std::printf("%-6d %-8s %10.1f %10.1f\n", size, engines[i].name.c_str(), p50[i], p99[i]);
    }
    // The faster peer is picked for each percentile separately. With p50 values of 20, 50 and 80
    // the ratio is 20 / 50 = 0.40, even if the other peer leads at p99.
    std::printf("%-6d ratio to the faster peer: p50 %.2f, p99 %.2f (goal <= 0.5)\n", size,
                p50[0] / std::min(p50[1], p50[2]), p99[0] / std::min(p99[1], p99[2]));
  }
}

void compare_on_corpus() {
  const wendrix_bench::Corpus& c = wendrix_bench::corpus();
  // A non-empty string is the reason the corpus is unavailable; it is printed and the run goes on
  // without the comparison.
  if (!c.missing.empty()) {
    std::printf("skipped the comparison: %s\n", c.missing.c_str());
    return;
  }
#ifndef KVORIL_BENCH_HAVE_XAPIAN
  std::printf("skipped the comparison: Xapian is missing: run scripts/install-deps.sh --bench\n");
  return;
#else
  std::printf("corpus: %zu paragraphs, %.2f MB\n", c.docs.size(), c.body_bytes / 1e6);
  const std::vector<Terms> docs = tokenize(c);
  std::vector<std::string> texts;
  texts.reserve(docs.size());
  for (const Terms& t : docs) texts.push_back(joined(t));
  const fs::path ours_dir = wendrix_bench::fresh_dir("query", "wendrix");
  const fs::path xapian_dir = wendrix_bench::fresh_dir("query", "xapian");
  const fs::path fts5_dir = wendrix_bench::fresh_dir("query", "fts5");
  auto mmap = wendrix::directory::MmapDirectory::open(ours_dir);
  if (!mmap) fail("cannot open " + ours_dir.native());
  const OurIndex index(mmap->box_clone(), texts);
  std::vector<Engine> engines;
  // This order is the one compare_engines relies on.
  engines.push_back(ours(index));
  engines.push_back(xapian(xapian_dir, docs));
  engines.push_back(fts5(fts5_dir / "fts5.db", docs));
  // Terms are drawn from the indexed tokens themselves, so each query term occurs in the corpus.
  const std::vector<Terms> queries = draw_queries(docs);

  compare_engines(engines, queries, "terms", &Engine::top, &Engine::count, match_text);
  compare_engines(engines, draw_phrases(docs), "words", &Engine::phrase_top, &Engine::phrase_count,
                  phrase_text);
  // The engines still hold these files open here. Linux lets open and mapped files be unlinked,
  // and their space is freed once the last user lets go.
  fs::remove_all(ours_dir);
  fs::remove_all(xapian_dir);
  fs::remove_all(fts5_dir);
#endif
}

// Block-max against exhaustive scoring on 10^6 Zipf documents in one segment, k = 10.
void block_max_against_exhaustive() {
  constexpr std::uint32_t kDocs = 1'000'000;
  constexpr int kVocabulary = 50'000;
  std::mt19937_64 rng(7);
  std::vector<double> weights;
  // Index 0 gets weight 1, index 1 gets 1/2 and so on, so the word z0 is drawn about twice as
  // often as z1 and ten times as often as z9.
  for (int r = 1; r <= kVocabulary; ++r) weights.push_back(1.0 / r);
  std::discrete_distribution<int> zipf(weights.begin(), weights.end());
  std::vector<std::string> texts;
  texts.reserve(kDocs);
  for (std::uint32_t i = 0; i < kDocs; ++i) {
    std::string text;
    // Lengths run from 4 to 31 words.
    const std::uint32_t length = 4 + rng() % 28;
    for (std::uint32_t w = 0; w < length; ++w) text += "z" + std::to_string(zipf(rng)) + " ";
    texts.push_back(std::move(text));
  }
  auto ram = std::make_shared<wendrix::directory::RamDirectory>();
  const OurIndex index(ram->box_clone(), texts);
  // The index has its own copy by now, so the million strings can go before the queries run.
  texts.clear();
  const wendrix::core::Searcher searcher = index.searcher();
  // The reference belongs to the searcher, which therefore has to stay alive as long as the
  // segment is used.
  const wendrix::index::SegmentReader& segment = searcher.segment_reader(0);
  std::uint64_t scored = 0;
  std::uint64_t exhaustive = 0;
  for (int q = 0; q < 100; ++q) {
    // Alternates between queries of 2 and 3 terms, 50 of each.
    const int n = 2 + q % 2;
    Terms words;
    // Keeps the scorers alive while block_wand works on the raw pointers in list. Growing this
    // vector moves only the owning pointers, so the addresses already stored stay valid.
    std::vector<std::unique_ptr<query::TermScorer>> owned;
    std::vector<query::TermScorer*> list;
    for (int i = 0; i < n; ++i) {
      // One term from the frequent head, the others from further down.
      const int rank = static_cast<int>(rng() % (i == 0 ? 100 : 5000));
      words.push_back("z" + std::to_string(rank));
      const schema::Term term = schema::Term::from_field_text(schema::Field(0), words.back());
      auto weight = query::TermQuery(term, schema::IndexRecordOption::kWithFreqs)
                        .specialized_weight(query::ScoringMode::enabled(searcher));
      if (!weight) fail(weight.error().to_string());
      auto choice = (*weight)->specialized_scorer(segment, 1.0f);
      if (!choice) fail(choice.error().to_string());
      // block_wand takes TermScorer pointers, so only this alternative of the variant joins the
      // list.
      if (auto* s = std::get_if<std::unique_ptr<query::TermScorer>>(&choice->choice)) {
        owned.push_back(std::move(*s));
        list.push_back(owned.back().get());
      }
    }
    wendrix::collector::TopNComputer<query::Score, query::DocId,
                                     wendrix::collector::ScoreComparator>
        computer(kTop);
    query::BlockWandStats stats;
    query::block_wand(
        list, wendrix::collector::kLowestScore,
        [&](query::DocId d, query::Score s) {
          // The value returned is the score block_wand has to beat from then on. While the
          // computer has no threshold it is the lowest score, so nothing is skipped; once there is
          // one, blocks that cannot reach it need no scoring.
          computer.push(s, d);
          return computer.threshold() ? computer.threshold()->sort_key
                                      : wendrix::collector::kLowestScore;
        },
        &stats);
    // The statistics object is new for each query, so its count is added to the running total.
    scored += stats.scored;
    // Exhaustive scoring scores every document of the union once.
    auto n_union = or_query(words).count(searcher);
    if (!n_union) fail(n_union.error().to_string());
    exhaustive += *n_union;
  }
  // The ratio is taken over the sums of all 100 queries, so queries with many matches weigh most:
  // 1,500,000 against 200,000 prints 7.5x. It prints 0.0 when nothing was scored.
  std::printf(
      "block-max scored %llu documents, exhaustive scoring %llu (%.1fx fewer, goal >= 5x)\n",
      static_cast<unsigned long long>(scored), static_cast<unsigned long long>(exhaustive),
      scored ? double(exhaustive) / double(scored) : 0.0);
}

}  // namespace

// The second part needs neither the corpus nor Xapian and runs even when the comparison is
// skipped. A failed check ends the process with status 1 before reaching the return.
int main() {
  compare_on_corpus();
  block_max_against_exhaustive();
  return 0;
}
