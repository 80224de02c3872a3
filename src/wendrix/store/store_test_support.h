#pragma once
// Helpers for the document store tests: writing a store of raw documents into a RAM directory
// and reading it back.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wendrix/directory/ram_directory.h"
#include "wendrix/store/store_reader.h"
#include "wendrix/store/store_writer.h"

namespace wendrix::store::testing {

using Doc = std::vector<std::uint8_t>;

struct StoreOptions {
  StoreCompressor compressor = StoreCompressor::kLz4;
  std::size_t block_size = 16384;
  bool dedicated_thread = false;
};

// The body of a store holding docs (the RAM directory adds no footer).
inline std::vector<std::uint8_t> write_store(const std::vector<Doc>& docs,
                                             const StoreOptions& options = {}) {
  directory::RamDirectory ram;
  auto writer = StoreWriter::new_(*ram.open_write("s.store"), options.compressor,
                                  options.block_size, options.dedicated_thread);
  EXPECT_TRUE(writer.has_value());
  for (const Doc& doc : docs) EXPECT_TRUE(writer->add_raw_document(doc).has_value());
  auto closed = std::move(*writer).close();
  EXPECT_TRUE(closed.has_value()) << closed.error().to_string();
  return *ram.file_bytes("s.store");
}

inline Result<StoreReader> open_store(std::vector<std::uint8_t> body, std::size_t cache = 4) {
  return StoreReader::open(wendrix_common::FileSlice::from_vec(std::move(body)), cache);
}

inline std::vector<Checkpoint> checkpoints_of(const StoreReader& reader) {
  std::vector<Checkpoint> out;
  LayerCursor cursor = reader.skip_index().checkpoints();
  while (auto c = cursor.next()) out.push_back(*c);
  return out;
}

inline Doc doc_bytes(const OwnedBytes& bytes) {
  return Doc(bytes.as_slice().begin(), bytes.as_slice().end());
}

inline Doc text_doc(const std::string& text) { return Doc(text.begin(), text.end()); }

}  // namespace wendrix::store::testing
