#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "kvoril_fts/index/search_fast_fields_test_support.h"

namespace kvoril_fts::index {
namespace {

namespace fq = kvoril_fts::query;
using testing::body_has;
using testing::FastFieldIndex;
using testing::key_bytes;
using testing::vint;

std::optional<nlohmann::json> explained(const SearchIndex& index, const fq::SearchQuery& query,
                                        const std::string& key) {
  auto out = index.explain(query, key_bytes(key));
  EXPECT_TRUE(out.has_value()) << out.error().to_string();
  if (!out || !*out) return std::nullopt;
  // The library's pretty form: two-space indentation, the value first.
  EXPECT_TRUE((*out)->starts_with("{\n  \"value\": ")) << **out;
  return nlohmann::json::parse(**out);
}

// Over several segments, with statistics that differ per segment, every matching row's
// explanation opens with the score a ranked search gives it; rows that do not match, are
// deleted or do not exist have none.
TEST(SearchExplain, TopValueIsTheRankedScoreOfTheRow) {
  FastFieldIndex f;
  f.put("a", "the quick brown fox", {{"price", vint(1)}});
  f.put("b", "fox fox fox and a dog", {{"price", vint(2)}});
  f.put("c", "a lazy dog", {{"price", vint(3)}});
  f.commit();
  f.put("d", "fox", {{"price", vint(4)}});
  f.put("e", "brown dog near the river", {{"price", vint(5)}});
  f.put("gone", "fox gone", {{"price", vint(6)}});
  f.commit();
  f.index().delete_(key_bytes("gone"), Hlc{100, 0});
  f.put("g", "quick fox quick dog", {{"price", vint(7)}});
  f.commit();
  ASSERT_GE(f.segments(), 2u);

  const fq::SearchQuery queries[] = {
      body_has("fox"),
      body_has("quick dog"),
      fq::All{{body_has("fox"), body_has("quick")}},
      fq::Any{{body_has("river"), fq::Phrase{"body", "brown fox", 0}}},
  };
  for (const auto& query : queries) {
    auto top = f.index().search_top(query, 100);
    ASSERT_TRUE(top.has_value()) << top.error().to_string();
    std::map<std::string, float> scores;
    for (const auto& hit : *top) scores[std::string(hit.key.begin(), hit.key.end())] = hit.score;
    ASSERT_FALSE(scores.empty());
    for (const std::string key : {"a", "b", "c", "d", "e", "gone", "g", "missing"}) {
      auto json = explained(f.index(), query, key);
      auto it = scores.find(key);
      if (it == scores.end()) {
        EXPECT_EQ(json, std::nullopt) << key;
        continue;
      }
      ASSERT_TRUE(json.has_value()) << key;
      ASSERT_TRUE((*json)["value"].is_number()) << json->dump();
      EXPECT_EQ((*json)["value"].get<float>(), it->second) << key << " " << json->dump();
      EXPECT_TRUE(json->contains("description"));
    }
  }
}

}  // namespace
}  // namespace kvoril_fts::index
