#pragma once
// Test support: an index over every_type_schema() whose documents are texts, one segment per
// list, each text in both the body (positions) and title (frequencies only) fields.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wendrix/core/searcher.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::testing {

struct TextCorpus {
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = create_index(ram, every_type_schema());
  std::optional<reader::IndexReader> reader;

  explicit TextCorpus(const std::vector<std::vector<std::string>>& segments) {
    for (const auto& texts : segments) {
      std::vector<CompactDoc> docs;
      for (const std::string& text : texts) {
        CompactDoc doc;
        (void)doc.add_field(kBody, OwnedValue::str(text));
        (void)doc.add_field(kTitle, OwnedValue::str(text));
        docs.push_back(std::move(doc));
      }
      auto written = write_and_commit(index, docs);
      if (!written) throw std::runtime_error(written.error().to_string());
    }
    auto opened = index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into();
    if (!opened) throw std::runtime_error(opened.error().to_string());
    reader.emplace(std::move(*opened));
  }
  core::Searcher searcher() const { return reader->searcher(); }
};

}  // namespace wendrix::testing
