// The document store reader on untrusted `.store` bodies. The first byte picks the case:
//   0  the rest is a store body
//   1  [compressor u8][block size u16][dedicated thread u8] then documents of [n u8][n bytes]
//      until a zero-length document: they are written as a store, which must read back exactly,
//      then the rest, as [position u16][xor u8] triples, damages the body
// A store that opens answers every lookup with the right bytes or a clean error, and its
// iteration ends.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/store/store_reader.h"
#include "wendrix/store/store_writer.h"

namespace {

using kvoril_fuzz::Input;
using wendrix::store::StoreCompressor;
using wendrix::store::StoreReader;
using Doc = std::vector<std::uint8_t>;

// Every lookup and a bounded iteration; with expected documents, checks them too.
void exercise(const std::vector<std::uint8_t>& body, const std::vector<Doc>* expected) {
  auto reader = StoreReader::open(wendrix_common::FileSlice::from_vec(body), 2);
  if (!reader) {
    FUZZ_CHECK(expected == nullptr, reader.error().to_string());
    (void)reader.error().to_string();
    return;
  }
  const std::uint32_t probes = expected ? static_cast<std::uint32_t>(expected->size()) + 1 : 64;
  for (std::uint32_t id = 0; id < probes; ++id) {
    auto bytes = reader->get_document_bytes(id);
    if (expected && id < expected->size()) {
      FUZZ_CHECK(bytes.has_value(), bytes.error().to_string());
      const Doc got(bytes->as_slice().begin(), bytes->as_slice().end());
      FUZZ_CHECK(got == (*expected)[id], "document " + std::to_string(id));
    } else if (expected) {
      FUZZ_CHECK(!bytes.has_value(), "a document past the end");
    } else if (!bytes) {
      (void)bytes.error().to_string();
    }
  }
  StoreReader::RawIter iter = reader->iter_raw(nullptr);
  std::size_t n = 0;
  for (; n < 4096; ++n) {
    auto item = iter.next();
    if (!item) break;
    if (expected) FUZZ_CHECK(item->has_value(), item->error().to_string());
  }
  if (expected) FUZZ_CHECK(n == expected->size(), "iteration count " + std::to_string(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t which = in.u8();
  if (which % 2 == 0) {
    auto rest = in.rest();
    exercise(std::vector<std::uint8_t>(rest.begin(), rest.end()), nullptr);
    return 0;
  }
  const StoreCompressor compressor = in.u8() % 2 ? StoreCompressor::kLz4 : StoreCompressor::kNone;
  const std::size_t block_size = in.u16();
  const bool dedicated_thread = in.u8() % 2 == 1;
  std::vector<Doc> docs;
  while (!in.empty()) {
    const std::uint8_t len = in.u8();
    if (len == 0) break;
    const auto doc = in.bytes(len);
    docs.emplace_back(doc.begin(), doc.end());
  }
  wendrix::directory::RamDirectory ram;
  auto writer = wendrix::store::StoreWriter::new_(*ram.open_write("s.store"), compressor,
                                                  block_size, dedicated_thread);
  FUZZ_CHECK(writer.has_value(), writer.error().to_string());
  for (const Doc& doc : docs) {
    auto added = writer->add_raw_document(doc);
    FUZZ_CHECK(added.has_value(), added.error().to_string());
  }
  auto closed = std::move(*writer).close();
  FUZZ_CHECK(closed.has_value(), closed.error().to_string());
  std::vector<std::uint8_t> body = *ram.file_bytes("s.store");
  exercise(body, &docs);
  bool damaged = false;
  while (in.remaining() >= 3) {
    const std::uint16_t at = in.u16();
    const std::uint8_t mask = in.u8();
    if (mask == 0) continue;
    body[at % body.size()] ^= mask;
    damaged = true;
  }
  if (damaged) exercise(body, nullptr);
  return 0;
}
