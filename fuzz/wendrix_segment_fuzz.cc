// A written segment with one of its files damaged, opened by the segment reader, which then reads
// every term's postings and positions, every fieldnorm, the fast columns and every stored
// document. Whatever the damage, each read gives data or a clean error: no crash, no read outside
// a slice (the replay runs under ASan in the sanitizer build) and no allocation above 64 MiB.
//
// Input: [file u8][mode u8] then
//   mode 0  [length u32]: the file's body cut to length % (size + 1)
//   mode 1  [position u32][xor u8]...: bytes of the body flipped
//   mode 2  [position u32][value u32]...: 4 little-endian bytes written over the body
//   mode 3  [part u8]: a sweep: every cut length ≡ part (mod 8) of the file, then 42 seeded
//           flips or rewrites, half of them in the body's last 64 bytes (8 parts over 6
//           files: every cut and 2,016 damages)
// The damaged body gets a fresh footer, so the decoders, not the footer check, meet the damage.
// With an undamaged body the reads must match the pristine segment exactly.

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/store/store_reader.h"
#include "wendrix/testing/segment_fixture.h"

namespace {

constexpr std::size_t kAllocationLimit = std::size_t{64} << 20;

}  // namespace

void* operator new(std::size_t size) {
  if (size > kAllocationLimit) {
    kvoril_fuzz::fail(__FILE__, __LINE__, "size <= 64 MiB",
                      "an allocation of " + std::to_string(size) + " bytes");
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (size > kAllocationLimit) return ::operator new(size);  // fails the input
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
// Every pointer here came from malloc; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace t = wendrix::testing;
using wendrix::index::SegmentFileKind;
using wendrix::index::SegmentReader;
using Bytes = std::vector<std::uint8_t>;

constexpr SegmentFileKind kKinds[] = {SegmentFileKind::kTerms,      SegmentFileKind::kPostings,
                                      SegmentFileKind::kPositions,  SegmentFileKind::kFastFields,
                                      SegmentFileKind::kFieldNorms, SegmentFileKind::kStore};

struct Pristine {
  std::map<std::filesystem::path, Bytes> files;  // every file of the index folder, raw
  std::optional<wendrix::index::SegmentMeta> meta;
  std::map<SegmentFileKind, Bytes> bodies;      // segment files without their footers
  std::string digest;
};

// Everything a reader can read, as text; errors as their texts.
std::string digest_of(const wendrix::index::Segment& segment) {
  auto reader = SegmentReader::open(segment);
  if (!reader) return "open: " + reader.error().to_string();
  std::string out;
  const auto& schema = reader->schema();
  for (std::uint32_t f = 0; f < schema.num_fields(); ++f) {
    const wendrix::schema::Field field(f);
    out += "field " + std::to_string(f) + "\n";
    auto inverted = reader->inverted_index(field);
    if (!inverted) {
      out += inverted.error().to_string() + "\n";
    } else {
      out += "tokens " + std::to_string((*inverted)->total_num_tokens()) + "\n";
      auto stream = (*inverted)->terms().stream();
      for (int n = 0; n < 20000 && stream.advance(); ++n) {
        out.append(stream.key().begin(), stream.key().end());
        auto info = stream.value();
        if (!info) {
          out += " " + wendrix::WendrixError(info.error()).to_string() + "\n";
          continue;
        }
        auto postings = (*inverted)->read_postings_from_terminfo(
            *info, wendrix::schema::IndexRecordOption::kWithFreqsAndPositions);
        if (!postings) {
          out += " " + postings.error().to_string() + "\n";
          continue;
        }
        std::vector<std::uint32_t> positions;
        std::uint32_t walked = 0;
        for (auto doc = postings->doc(); doc != wendrix::query::END_OF_DOCS && walked <= info->doc_freq;
             doc = postings->advance(), ++walked) {
          out += " " + std::to_string(doc) + ":" + std::to_string(postings->term_freq());
          positions.clear();
          postings->append_positions_with_offset(0, positions);
          for (std::uint32_t p : positions) out += "," + std::to_string(p);
        }
        auto status = postings->status();
        out += status ? "\n" : " " + wendrix::WendrixError(status.error()).to_string() + "\n";
      }
    }
    auto norms = reader->get_fieldnorms_reader(field);
    if (!norms) {
      out += norms.error().to_string() + "\n";
    } else {
      // Lookups go by document id: a reader handed out must cover every document (a shorter
      // one would be read past its slice, inside the file's buffer, where no sanitizer looks).
      FUZZ_CHECK(norms->num_docs() == reader->max_doc(), "fieldnorms of another length");
      for (std::uint32_t d = 0; d < reader->max_doc(); ++d) {
        out += std::to_string(norms->fieldnorm_of_doc(d)) + " ";
      }
      out += "\n";
    }
  }
  for (const char* name : {"num", "signed", "real", "when"}) {
    auto column = reader->fast_fields().u64_lenient_for_type(std::nullopt, name);
    if (!column) {
      out += column.error().to_string() + "\n";
      continue;
    }
    if (!column->has_value()) continue;
    const auto& col = (*column)->first;
    for (std::uint32_t d = 0; d < col.num_docs() && d < 100000; ++d) {
      auto values = col.values_for_doc(d);
      if (!values) {
        out += wendrix::WendrixError(values.error()).to_string();
        break;
      }
      for (std::uint64_t v : *values) out += std::to_string(v) + " ";
    }
    out += "\n";
  }
  auto store = wendrix::store::StoreReader::open(reader->doc_store_file(), 2);
  if (!store) return out + store.error().to_string();
  for (std::uint32_t d = 0; d <= reader->max_doc(); ++d) {
    auto bytes = store->get_document_bytes(d);
    if (bytes) {
      out.append(bytes->as_slice().begin(), bytes->as_slice().end());
    } else {
      out += bytes.error().to_string();
    }
    out += "\n";
  }
  auto iter = store->iter_raw(reader->alive_bitset() ? &*reader->alive_bitset() : nullptr);
  for (std::uint32_t n = 0; n <= reader->max_doc(); ++n) {
    if (!iter.next()) break;
  }
  return out;
}

const Pristine& pristine() {
  static const Pristine built = [] {
    Pristine p;
    auto ram = std::make_shared<wendrix::directory::RamDirectory>();
    auto index = t::create_index(ram, t::every_type_schema());
    // 130 documents: "common" has a full block and skip data.
    auto meta = t::write_and_commit(index, t::every_type_docs(130));
    FUZZ_CHECK(meta.has_value(), meta.error().to_string());
    p.meta.emplace(*meta);
    for (const auto& path : index.directory().list_managed_files()) {
      auto raw = ram->atomic_read(path);
      if (raw) p.files[path] = *raw;
    }
    for (const auto& path : {wendrix::directory::MANAGED_FILEPATH}) {
      p.files[path] = *ram->atomic_read(path);
    }
    for (SegmentFileKind kind : kKinds) {
      auto body = index.directory().open_read(meta->relative_path(kind));
      FUZZ_CHECK(body.has_value(), body.error().to_string());
      auto bytes = body->read_bytes();
      p.bodies[kind] = Bytes(bytes->as_slice().begin(), bytes->as_slice().end());
    }
    p.digest = digest_of(index.segment(*meta));
    return p;
  }();
  return built;
}

void run(SegmentFileKind kind, const Bytes& body) {
  const Pristine& p = pristine();
  auto ram = std::make_shared<wendrix::directory::RamDirectory>();
  const auto damaged_path = p.meta->relative_path(kind);
  for (const auto& [path, bytes] : p.files) {
    if (path == damaged_path) continue;
    FUZZ_CHECK(ram->atomic_write(path, bytes).has_value(), path.string());
  }
  auto index = wendrix::index::Index::open(ram->box_clone());
  FUZZ_CHECK(index.has_value(), index.error().to_string());
  {
    auto write = index->directory().open_write(damaged_path);
    FUZZ_CHECK(write.has_value(), write.error().to_string());
    FUZZ_CHECK((*write)->write_all(body).has_value(), "write");
    FUZZ_CHECK(wendrix_common::terminate(std::move(*write)).has_value(), "terminate");
  }
  auto segments = index->searchable_segments();
  FUZZ_CHECK(segments.has_value() && segments->size() == 1, "one segment");
  const std::string digest = digest_of((*segments)[0]);
  if (body == p.bodies.at(kind)) FUZZ_CHECK(digest == p.digest, "undamaged segment reads differently");
}

Bytes flipped(Bytes body, std::uint32_t pos, std::uint8_t x) {
  if (!body.empty()) body[pos % body.size()] ^= x;
  return body;
}

Bytes rewritten(Bytes body, std::uint32_t pos, std::uint32_t value) {
  if (body.empty()) return body;
  pos %= body.size();
  for (int i = 0; i < 4 && pos + i < body.size(); ++i) body[pos + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvoril_fuzz::Input in(data, size);
  const SegmentFileKind kind = kKinds[in.u8() % 6];
  const std::uint8_t mode = in.u8() % 4;
  const Bytes& body = pristine().bodies.at(kind);
  switch (mode) {
    case 0:
      run(kind, Bytes(body.begin(), body.begin() + in.u32() % (body.size() + 1)));
      break;
    case 1: {
      Bytes damaged = body;
      do {
        const std::uint32_t pos = in.u32();
        damaged = flipped(std::move(damaged), pos, in.u8());
      } while (!in.empty());
      run(kind, damaged);
      break;
    }
    case 2: {
      Bytes damaged = body;
      do {
        const std::uint32_t pos = in.u32();
        damaged = rewritten(std::move(damaged), pos, in.u32());
      } while (!in.empty());
      run(kind, damaged);
      break;
    }
    case 3: {
      const std::uint8_t part = in.u8() % 8;
      for (std::size_t len = part; len <= body.size(); len += 8) {
        run(kind, Bytes(body.begin(), body.begin() + len));
      }
      std::mt19937 rng(static_cast<std::uint32_t>(kind) * 8 + part);
      for (int i = 0; i < 42; ++i) {
        // Half of them in the last 64 bytes, where the tables and headers of the files are.
        std::uint32_t pos = static_cast<std::uint32_t>(rng());
        if (i % 2 == 1 && !body.empty()) {
          const std::size_t tail = std::min<std::size_t>(64, body.size());
          pos = static_cast<std::uint32_t>(body.size() - 1 - pos % tail);
        }
        if (rng() % 2 == 0) {
          run(kind, flipped(body, pos, static_cast<std::uint8_t>(1u << (rng() % 8))));
        } else {
          // Lengths and counts: small, off by one, huge.
          const std::uint32_t values[] = {0, 1, 0x7f, 0x80, 0xffff, 0xffffffffu,
                                          static_cast<std::uint32_t>(rng())};
          run(kind, rewritten(body, pos, values[rng() % 7]));
        }
      }
      break;
    }
  }
  return 0;
}
