// Full-text search over POST /query: who may ask for suggestions, and a script whose ranked
// hits, highlights and suggestions agree with the search library's own searcher and snippet
// generator run on the same index directory.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/test_temp_dir.h"
#include "kvoril_fts/config.h"
#include "kvoril_server/rest/server.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_types/value.h"
#include "wendrix/collector/top_collectors.h"
#include "wendrix/core/searcher.h"
#include "wendrix/directory/mmap_directory/mmap_directory.h"
#include "wendrix/index/index.h"
#include "wendrix/query/boolean_query/boolean_query.h"
#include "wendrix/query/term_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/schema/term.h"
#include "wendrix/snippet/snippet_generator.h"

namespace kvoril_server::rest {
namespace {

using kvoril_types::value::Value;
using shared::Backend;
using shared::ContextOptions;

// Returns only what the command writes to standard output; its exit status is dropped. A command
// that cannot be started gives an empty string, which post() then reports as an answer that is not
// JSON.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Runs a real server over a database in a temporary directory, with two ways in. admin() executes
// statements directly as the superuser and serves to prepare data, users and grants; post() goes
// through curl and a login, so the tests use it for whatever concerns rights or the form of an
// answer.
class SearchOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = kvoril_engine::exec::Database::open_with_options(tmp_.path / "data", {});
    ASSERT_TRUE(db) << db.error().to_string();
    // Logins have to be required, since without them the server treats callers as the superuser
    // and the refusals tested below could not occur.
    auto auth = authn::AuthState::required(authn::DecoyKey{});
    ASSERT_TRUE(auth);
    ContextOptions options;
    options.config.auth.superuser = "admin";
    // Each post() is a new login from the same loopback address, and the server counts an attempt
    // before it knows the password is right. The wide limit keeps the tests clear of 429 answers.
    options.config.auth.failed_login_rate_limit = 1000;
    ctx_ = std::make_shared<Context>(Backend::local(std::move(*db)), std::move(*auth),
                                     std::move(options));
    // Port 0 lets the system choose a free port, so parallel test runs do not collide; the chosen
    // one is read back from the listener. The last argument is the HTTPS port, used only by a
    // redirecting listener.
    auto listening = spawn("127.0.0.1:0", ctx_, false, 7443);
    ASSERT_TRUE(listening) << listening.error().message;
    port_ = listening->local.port;
    // Destroying a thread object that is still joinable ends the process, and nothing here stops
    // the accept loop so that it could be joined.
    listening->thread.detach();
  }
  // A statement as the superuser, below HTTP: "" or "error: …".
  std::string admin(std::string_view text) {
    std::string db = "default";
    auto r =
        shared::execute_session_via(*ctx_, "admin", db, text, shared::kConsistencyUnset, "test");
    // The message becomes the return value, so a failed ASSERT_EQ against "" prints the reason the
    // statement was refused.
    if (auto* e = std::get_if<kvoril_proto::message::Error>(&r.body)) return "error: " + e->message;
    return "";
  }
  // The JSON answer of POST /query for one statement as the user.
  nlohmann::json post(const std::string& user, const std::string& password,
                      const std::string& sql) {
    // The statement travels in a file because it holds quotes, ampersands and angle brackets that
    // the shell would interpret on a command line. The name is reused, so calls must follow one
    // another.
    const std::filesystem::path body = tmp_.path / "body.sql";
    // The stream is a temporary that closes at the end of this line, so the text is fully written
    // before curl opens the file.
    std::ofstream(body, std::ios::trunc) << sql;
    // User and password stand in single quotes, so neither may contain one. curl labels such a
    // body as a form, a content type the server accepts for /query.
    const std::string out = shell("curl -sS -u '" + user + ":" + password +
                                  "' -XPOST http://127.0.0.1:" + std::to_string(port_) +
                                  "/query --data-binary @" + body.string());
    // Parsing without exceptions turns bad input into a discarded value, and the check below can
    // then show the raw output.
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed;
  }
  std::filesystem::path index_dir(const std::string& name) const {
    return tmp_.path / "data" / "fts" / name;
  }

  base::testing::TempDir tmp_;
  std::shared_ptr<Context> ctx_;
  std::uint16_t port_ = 0;
};

TEST_F(SearchOverHttp, SuggestNeedsSelectOnTheIndexTable) {
  // Order matters: the rows exist before the index is built, and users and tables before the
  // grants that name them. The stranger holds SELECT on another table, so the refusal below shows
  // that the right is tied to docs and not merely to having some grant.
  for (const char* st :
       {"CREATE TABLE docs (PRIMARY KEY (id))", "CREATE TABLE other (PRIMARY KEY (id))",
        "INSERT INTO docs (id, body) VALUES (1, 'the quick fox'), (2, 'a quick dog')",
        "CREATE SEARCH INDEX s ON docs (body)", "CREATE USER reader PASSWORD 'pw-r'",
        "CREATE USER stranger PASSWORD 'pw-s'", "GRANT SELECT ON docs TO reader",
        "GRANT SELECT ON other TO stranger"}) {
    ASSERT_EQ(admin(st), "") << st;
  }
  // Both bodies contain "quick", hence the 2 in the last column, the number of documents with the
  // suggested word.
  const nlohmann::json allowed = post("reader", "pw-r", "SUGGEST 'quikc' ON s");
  EXPECT_EQ(allowed["rows"], nlohmann::json::parse(R"([["quikc","quick",1,2]])")) << allowed;
  // The refusal names the table docs although the statement names only the index s, so the right
  // is checked on the table behind the index. The raw string needs its j delimiter because the
  // text itself contains a parenthesis followed by a quote.
  const nlohmann::json refused = post("stranger", "pw-s", "SUGGEST 'quikc' ON s");
  EXPECT_EQ(refused,
            nlohmann::json::parse(R"j({"error":"permission denied: Select on Table(\"docs\")"})j"));
  // An unknown index needs no right and gets the handler's own answer.
  const nlohmann::json unknown = post("stranger", "pw-s", "SUGGEST 'quikc' ON nope");
  EXPECT_EQ(unknown, nlohmann::json::parse(R"({"error":"index \"nope\" does not exist"})"));
}

// EXPLAIN SCORE reveals whether a row matches, so it takes the same right on the same table.
TEST_F(SearchOverHttp, ExplainScoreNeedsSelectOnTheTable) {
  for (const char* st :
       {"CREATE TABLE docs (PRIMARY KEY (id))", "CREATE TABLE other (PRIMARY KEY (id))",
        "INSERT INTO docs (id, body) VALUES (1, 'the quick fox')",
        "CREATE SEARCH INDEX s ON docs (body)", "CREATE USER reader PASSWORD 'pw-r'",
        "CREATE USER stranger PASSWORD 'pw-s'", "GRANT SELECT ON docs TO reader",
        "GRANT SELECT ON other TO stranger"}) {
    ASSERT_EQ(admin(st), "") << st;
  }
  const std::string explain = "EXPLAIN SCORE SELECT * FROM docs WHERE MATCH(body, 'fox') FOR 1";
  // The refusal comes before the handler.
  EXPECT_EQ(post("stranger", "pw-s", explain),
            nlohmann::json::parse(R"j({"error":"permission denied: Select on Table(\"docs\")"})j"));
  // Only the shape is checked, one column and one row for the one key asked about; the wording of
  // the explanation is left free.
  const nlohmann::json explained = post("reader", "pw-r", explain);
  EXPECT_EQ(explained["columns"], nlohmann::json::parse(R"(["explanation"])")) << explained;
  EXPECT_EQ(explained["rows"].size(), 1u) << explained;
}

// Runs a script over HTTP, then repeats the search on the same index files through the library's
// own classes and compares row by row. The expected scores and highlights are thus computed, not
// written down, and follow changes in the library.
TEST_F(SearchOverHttp, ScriptAgreesWithTheLibraryOnTheSameIndex) {
  ASSERT_EQ(admin("CREATE USER admin2 PASSWORD 'pw-a'"), "");
  // Granted on the database, because the script itself creates the table and the index, inserts
  // the rows and searches them.
  for (const char* right : {"SELECT", "INSERT", "CREATE"}) {
    ASSERT_EQ(admin(std::string("GRANT ") + right + " ON DATABASE default TO admin2"), "");
  }
  // Row 3 has neither search word, which leaves five matches. Rows 2 and 4 carry quotes, an
  // ampersand and tags so that the highlights must agree on escaping too. The texts go straight
  // into SQL literals, so none may contain a single quote.
  const std::vector<std::string> bodies = {
      "The quick brown fox jumps over the lazy dog",
      "a fox, a fox & a \"fox\" in the den",
      "nothing to see here",
      "quick thinking saves the day <b>again</b>",
      "foxes are not the fox you think of",
      "the dog and the fox are friends",
  };
  auto ok = [&](const std::string& sql) {
    const nlohmann::json answer = post("admin2", "pw-a", sql);
    EXPECT_FALSE(answer.contains("error")) << sql << ": " << answer;
    return answer;
  };
  ok("CREATE TABLE docs (PRIMARY KEY (id))");
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ok("INSERT INTO docs (id, body) VALUES (" + std::to_string(i + 1) + ", '" + bodies[i] + "')");
  }
  ok("CREATE SEARCH INDEX s ON docs (body)");
  // The limit exceeds the six rows, so no match is cut off, and it equals the limit given to the
  // library's collector below.
  const nlohmann::json ranked =
      ok("SELECT id, score(), HIGHLIGHT(body) FROM docs WHERE MATCH(body, 'fox quick') "
         "ORDER BY score() DESC LIMIT 10");
  const nlohmann::json suggested = ok("SUGGEST 'quikc foxx' ON s LIMIT 3");

  // The library alone on the index directory.
  auto dir = wendrix::directory::MmapDirectory::open(index_dir("s"));
  ASSERT_TRUE(dir.has_value());
  auto index = wendrix::index::Index::open(
      std::make_unique<wendrix::directory::MmapDirectory>(std::move(*dir)));
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  // Built from the same declaration as the statement above, the field body and no options, so that
  // the analyzer registered next matches the one the index was written with.
  const auto config = kvoril_fts::SearchIndexConfig::from_declaration(
      std::vector<std::string>{"body"}, std::vector<std::pair<std::string, std::string>>{});
  ASSERT_TRUE(config.has_value());
  wendrix::tokenizer::TokenizerManager manager = index->tokenizers();
  // A new index lowers with the final sigma folded, and names its analyzer so.
  manager.register_(config->analyzer.registered_name(true), config->analyzer.build(true));
  auto reader = index->reader_builder().try_into();
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // The one searcher serves the search, the snippets, the stored documents and the frequencies, so
  // they refer to the same state of the index.
  const wendrix::core::Searcher searcher = reader->searcher();
  auto body = index->schema().get_field("body");
  auto key = index->schema().get_field("_key");
  ASSERT_TRUE(body && key);
  auto term = [&](const std::string& text) {
    return wendrix::schema::Term::from_field_text(*body, text);
  };
  // Two optional clauses of which one must match, the library's form of MATCH(body, 'fox quick').
  // Frequencies are requested because the score depends on them: row 2 has "fox" three times.
  std::vector<wendrix::query::BooleanQuery::Clause> clauses;
  for (const char* word : {"fox", "quick"}) {
    clauses.emplace_back(wendrix::query::Occur::Should,
                         std::make_unique<wendrix::query::TermQuery>(
                             term(word), wendrix::schema::IndexRecordOption::kWithFreqs));
  }
  const wendrix::query::BooleanQuery query(std::move(clauses), 1);
  using Top = wendrix::collector::TopBySortKeyCollector<wendrix::collector::SortBySimilarityScore>;
  auto top = searcher.search(query, Top(0, 10));
  ASSERT_TRUE(top.has_value()) << top.error().to_string();
  auto generator = wendrix::snippet::SnippetGenerator::create(searcher, query, *body);
  ASSERT_TRUE(generator.has_value());

  // Each row's key is the encoded one-element array of its id.
  std::map<std::vector<std::uint8_t>, std::int64_t> id_of_key;
  // The index stores a row's encoded key rather than its id, so this map leads from the key bytes
  // back to the ids 1 to 6.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i + 1);
    id_of_key[Value::from_array({Value::from_int(id)}).encode_key()] = id;
  }
  // Has to stop the test on a mismatch, since the loop below uses the library's positions to index
  // the HTTP rows.
  ASSERT_EQ(ranked["rows"].size(), top->size()) << ranked;
  ASSERT_GE(top->size(), 5u);
  for (std::size_t i = 0; i < top->size(); ++i) {
    const auto& [score, address] = (*top)[i];
    auto doc = searcher.doc(address);
    ASSERT_TRUE(doc.has_value());
    auto stored = doc->first_value(key->id);
    ASSERT_TRUE(stored.has_value());
    const auto ref = stored->as_value();
    const auto* leaf = ref.as_leaf();
    ASSERT_NE(leaf, nullptr);
    const auto& bytes = std::get<wendrix::schema::document::BytesLeaf>(*leaf).bytes;
    // An unknown key makes at() throw, which fails the test instead of comparing the wrong row.
    const std::int64_t id = id_of_key.at(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const nlohmann::json& row = ranked["rows"][i];
    EXPECT_EQ(row[0], id) << i;
    // The library's score is a float that went through JSON as a double, so the comparison allows
    // a few units in the last place.
    EXPECT_FLOAT_EQ(row[1].get<double>(), score) << i;
    EXPECT_EQ(row[2], generator->snippet(bodies[static_cast<std::size_t>(id - 1)]).to_html()) << i;
  }

  // Each suggestion's frequency is the library's document frequency of that term.
  ASSERT_FALSE(suggested["rows"].empty()) << suggested;
  EXPECT_EQ(suggested["rows"][0], nlohmann::json::parse(R"(["quikc","quick",1,2])"));
  bool fox_suggested = false;
  for (const auto& row : suggested["rows"]) {
    auto df = searcher.doc_freq(term(row[1].get<std::string>()));
    ASSERT_TRUE(df.has_value());
    EXPECT_EQ(row[3].get<std::uint64_t>(), *df) << row;
    // Collected over the whole list, because the place of the "foxx" suggestion is not fixed here;
    // only the first row is.
    fox_suggested |= row[0] == "foxx" && row[1] == "fox";
  }
  EXPECT_TRUE(fox_suggested) << suggested;
}

}  // namespace
}  // namespace kvoril_server::rest
