// Writes the binary seeds of the corpus: fuzz_gen_corpus <corpus dir>. Text seeds (SQL, JSON,
// TOML) are written by hand. Each seed is a small valid input in the form its harness reads
// (see the case byte at the top of wal_fuzz.cc and sstable_fuzz.cc, and the framing at the top
// of tsdb_block_fuzz.cc and tsdb_wal_fuzz.cc).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_keys.h"
#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/catalog/catalog_json.h"
#include "kvoril_storage/compress.h"
#include "kvoril_storage/fault_fs.h"
#include "kvoril_storage/sstable.h"
#include "kvoril_storage/stamps_sidecar.h"
#include "kvoril_storage/wal.h"
#include "kvoril_tsdb/block.h"
#include "kvoril_tsdb/head.h"
#include "kvoril_tsdb/wal.h"
#include "kvoril_types/value.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kvoril_types::value::Document;
using kvoril_types::value::Value;

// The corpus directory. Every seed path is built under it, so main sets it before the first
// generator runs.
std::filesystem::path g_root;

// Puts one seed at g_root/harness/name, creating the directory when needed. The file is truncated,
// so a second run replaces a seed of the same name, while files under other names stay. Binary
// mode keeps bytes such as 0x0a from being translated on platforms that do so.
void write(const std::string& harness, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(g_root / harness);
  std::ofstream out(g_root / harness / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Joins byte runs in the order given. A braced part is a list of bytes, not a size and a fill
// value: {3, 0} adds the two bytes 3 and 0.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void value_codec() {
  Document inner = Document::from_fields({{"x", Value::from_int(-1)}, {"y", Value::null()}});
  std::vector<Document::Field> many;
  // The loop gives f0 to f9; with the two fields added below, the document has twelve. The hex
  // escape in "\x01ver" ends at the v, which is no hex digit, so that name starts with the single
  // byte 1.
  for (int i = 0; i < 10; ++i) many.emplace_back("f" + std::to_string(i), Value::from_int(i));
  many.emplace_back("\x01ver", Value::from_int(3));
  many.emplace_back("nested", Value::from_document(inner));
  // The file names and the values they hold. The smallest 64-bit integer is written as a
  // subtraction because its magnitude does not fit a signed literal. The float is negative zero,
  // which compares equal to zero and differs only in its sign bit. The document seed moves `many`
  // away, so nothing after it may use that vector.
  const std::pair<const char*, Value> seeds[] = {
      {"null", Value::null()},
      {"bool", Value::from_bool(true)},
      {"int", Value::from_int(-9223372036854775807 - 1)},
      {"float", Value::from_float(-0.0)},
      {"decimal", Value::from_decimal(12345, 2)},
      {"string", Value::from_string("h\xc3\xa9llo")},
      {"bytes", Value::from_bytes({0, 1, 0xff})},
      {"uuid", Value::from_uuid({0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                 0xbb, 0xcc, 0xdd, 0xee, 0xff})},
      {"timestamp", Value::from_timestamp(1700000000000)},
      {"array", Value::from_array({Value::from_int(1), Value::from_array({}), Value::null(),
                                   Value::from_string("a")})},
      {"document", Value::from_document(Document::from_fields(std::move(many)))},
      {"document_small", Value::from_document(Document::from_fields(
                             {{"a", Value::from_bool(true)}, {"b", Value::from_float(1.5)}}))},
  };
  for (const auto& [name, v] : seeds) write("value_codec", name, v.encode());
}

// Partition manifests: entries applied and not, a write set of a put and a deletion, and the
// malformed shapes the readers pass over.
void txn_manifest() {
  // Builds one manifest entry. The write set comes in as any Value, which lets the malformed seed
  // put an integer where the others have an array.
  auto entry = [](const char* nonce, std::int64_t p, bool applied, Value ws) {
    return Value::from_document(Document::from_fields({{"applied", Value::from_bool(applied)},
                                                       {"l", Value::from_int(0)},
                                                       {"node", Value::from_string("n1")},
                                                       {"nonce", Value::from_string(nonce)},
                                                       {"p", Value::from_int(p)},
                                                       {"ws", std::move(ws)}}));
  };
  // Two writes to table t whose keys differ in the third byte. The first has only a table and a
  // key; the second also carries an encoded empty document. Both entries of the first seed use
  // this same set.
  const Value ws = Value::from_array(
      {Value::from_array({Value::from_string("t"), Value::from_bytes({9, 5, 1, 0, 0})}),
       Value::from_array({Value::from_string("t"), Value::from_bytes({9, 5, 2, 0, 0}),
                          Value::from_bytes(Value::from_document({}).encode())})});
  auto manifest = [](std::vector<Value> entries) {
    return Value::from_document(
        Document::from_fields({{"entries", Value::from_array(std::move(entries))}}));
  };
  // The malformed seed mixes three shapes in one array: an integer in place of an entry, an entry
  // with a negative p and an integer write set, and a document with no fields. The last seed has a
  // string where the array belongs.
  const std::pair<const char*, Value> seeds[] = {
      {"two_entries", manifest({entry("n", 1, true, ws), entry("m", 999'000, false, ws)})},
      {"malformed", manifest({Value::from_int(3), entry("n", -5, false, Value::from_int(1)),
                              Value::from_document({})})},
      {"entries_not_array", Value::from_document(
                                Document::from_fields({{"entries", Value::from_string("x")}}))},
  };
  for (const auto& [name, v] : seeds) write("txn_manifest", name, v.encode());
}

void catalog() {
  namespace c = kvoril_engine::catalog;
  write("catalog", "empty.json", text_bytes(*c::to_json_text(c::Catalog{})));
  // From here one catalog is filled with at least one object of each kind below. It is written
  // only at the end, so an object may name another that is added later, as the job does with
  // default.p.
  c::Catalog cat;
  c::TableDef t;
  t.primary_key = {"id"};
  t.ttl_ms = 86400000;
  t.replication = 3;
  t.pinned_nodes = {"alpha"};
  t.prev_placement = c::PrevPlacement{2, {"beta"}};
  t.incarnation = kvoril_storage::Hlc{4, 2};
  cat.tables["db.orders"] = t;
  cat.tables["default.t"] = c::TableDef{.primary_key = {"a", "b"}};
  c::TsTableDef ts;
  ts.series_key = {"host"};
  ts.retention_ms = 1000;
  // The rollup's 3,600,000 ms is the one hour its name gives.
  ts.rollups = {{"m_1h", 3600000}};
  cat.timeseries["default.m"] = ts;
  cat.indexes["default.i"] = c::IndexDef{"default.t", {"tags[]", "a.b"}, false, true, true};
  cat.geo_indexes["default.g"] = c::GeoIndexDef{"default.t", "loc", true};
  c::SearchIndexDef s;
  s.table = "default.t";
  s.paths = {"title"};
  s.options = {{"analyzer", "english"}};
  cat.search_indexes["default.s"] = s;
  c::StreamDef st;
  st.table = "db.orders";
  st.predicate = "x > 1";
  st.options = {{"k", "it's"}};
  cat.streams["default.st"] = st;
  c::JobDef j;
  j.schedule_kind = "every";
  j.schedule = "300000ms";
  j.call = "CALL p ()";
  j.procedure = "default.p";
  j.definer = "admin";
  cat.jobs["default.j"] = j;
  c::ProcDef p;
  p.params = {{"a", "INT"}};
  p.body = "LEAVE;";
  p.footprint = {{"read", "default.t"}};
  p.definer = "admin";
  cat.procedures["default.p"] = p;
  cat.databases = {"db"};
  cat.users["u"] = c::UserDef{"SCRAM-SHA-256$4096:c2FsdA==$a2V5$c2Vydg==", c::AuthKind::Scram};
  cat.users["k@REALM"] = c::UserDef{"", c::AuthKind::Gssapi};
  cat.auth_roles["r"] = c::AuthRoleDef{{{"select", "db.orders"}, {"admin", std::nullopt}}, {"base"}};
  // The two versions differ in kind: db.orders is a table in this catalog, while "t:gone" names
  // one that is not and has its last flag set.
  cat.schema_versions["t:db.orders"] = c::SchemaVersion{5, 1, false};
  cat.schema_versions["t:gone"] = c::SchemaVersion{7, 0, true};
  write("catalog", "full.json", text_bytes(*c::to_json_text(cat)));
}

namespace wal = kvoril_storage::wal;
using kvoril_storage::posfile::FaultFs;

// Three whole records with keys k0, k1 and k2; the last has no value. The stamps are {100, 0},
// {101, 0} and {100, 1}, so the third is older than the second and the log is not in stamp order.
Bytes records() {
  Bytes out;
  for (int i = 0; i < 3; ++i) {
    Bytes key = {'k', static_cast<std::uint8_t>('0' + i)};
    Bytes value = {'v', 'a', 'l'};
    auto rec = i == 2 ? wal::encode_record({100, 1}, key, std::nullopt)
                      : wal::encode_record({static_cast<std::uint64_t>(100 + i), 0}, key, value);
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

// An encrypted active log as the log itself writes it, cut after its last record.
Bytes encrypted_log() {
  auto fs = std::make_shared<FaultFs>();
  kvoril_storage::crypto::Keyring ring(kvoril_fuzz::fuzz_kek());
  wal::Bytes key = {'k'};
  wal::Bytes value = {'v'};
  std::uint64_t end = 0;
  (void)fs->create_dir_all("/db", 0755);
  {
    // The log gets the keyring by address, so the ring is declared outside this block and outlives
    // it. The block closes the log before its file is read back.
    auto opened = wal::Wal::open(fs, "/db", &ring, true, 4096);
    for (std::uint64_t i = 0; i < 3; ++i) end = opened->wal->append_op({i, 0}, key, value)->position;
  }
  Bytes bytes = *fs->contents("/db/wal.log");
  // `end` holds the position after the last append, so this drops whatever the file has beyond it.
  bytes.resize(end);
  return bytes;
}

// The first byte of each seed is the case byte: 0x00 an active log, 0x80 the same at rest, 0x01 a
// segment, 0x02 run-length chunks and 0x03 a script of operations to write.
void wal_seeds() {
  Bytes recs = records();
  write("wal", "active", cat({{0x00}, recs}));
  write("wal", "active_at_rest", cat({{0x80}, recs}));
  // Whole records come first, then seven bytes that do not make up a record, so the reader meets
  // the torn tail only after good data.
  write("wal", "active_torn", cat({{0x00}, recs, {0x20, 0, 0, 0, 1, 2, 3}}));
  write("wal", "active_encrypted", cat({{0x00}, encrypted_log()}));
  write("wal", "segment", cat({{0x01}, recs}));
  // The runs seed has the chunk layout of expand_runs: a length byte, the bytes, then a repeat
  // count, low byte first, that means one more than it says. {3, 0} gives this record four times,
  // and the eight zeros with {0x10, 0} come out 17 times, 136 bytes. The record's size must fit in
  // one byte.
  Bytes one = wal::encode_record({1, 0}, Bytes{'k'}, Bytes{'v'});
  // One record repeated four times, then a damaged length and zeros.
  write("wal", "runs", cat({{0x02, static_cast<std::uint8_t>(one.size())}, one, {3, 0},
                            {4, 0xff, 0xff, 0, 0, 0, 0}, {8, 0, 0, 0, 0, 0, 0, 0, 0}, {0x10, 0}}));
  // Written plain: three records (put, delete, put), no damage; then encrypted with one flip.
  Bytes script = {0x03, 0x00, 3, 0, 1, 'a', 1, 'x', 1, 0, 0, 0, 0,
                  1, 1, 'b', 2, 0, 0, 0, 1,
                  0, 2, 'c', 'd', 3, 'x', 'y', 'z', 3, 0, 0, 0, 0, 0};
  // The script's third byte is the number of operations. Each starts with 0 for a put or 1 for a
  // delete, then a length and the key, and for a put a length and the value: 0, 1, 'a', 1, 'x'
  // puts x under a. The final 0 means no flips.
  write("wal", "written_plain", script);
  Bytes enc = script;
  enc[1] = 0x01;
  // The last byte of the script is the flip count. It has to change before the flip's own five
  // bytes are appended, since after that back() is another byte.
  enc.back() = 1;
  enc.insert(enc.end(), {90, 0, 0, 0, 0x40});
  write("wal", "written_encrypted", enc);
  // A purge between two puts of its key, batched with a put of another key, as an active log;
  // then written through the log: put a, purge a (table floor 7), put b.
  Bytes purge_batch;
  // Both frames go into one buffer, in order, to form the batch. The stamps of the whole seed run
  // 4, 5, 6, 7: put a, purge a, put b, put a.
  wal::append_frame(purge_batch, wal::encode_payload({5, 0}, Bytes{'a'}, std::nullopt, 1, 9));
  wal::append_frame(purge_batch, wal::encode_payload({6, 0}, Bytes{'b'}, Bytes{'v'}, 0));
  write("wal", "active_purge", cat({{0x00}, wal::encode_record({4, 0}, Bytes{'a'}, Bytes{'v'}),
                                    purge_batch,
                                    wal::encode_record({7, 0}, Bytes{'a'}, Bytes{'w'})}));
  // Kind byte 2 is the purge; its entry ends with one byte more than a delete's, the table floor
  // 7.
  write("wal", "written_purge", {0x03, 0x00, 3, 0, 1, 'a', 1, 'x', 1, 0, 0, 0, 0,
                                 2, 1, 'a', 2, 0, 0, 0, 0, 7,
                                 0, 1, 'b', 1, 'y', 3, 0, 0, 0, 0, 0});
}

namespace sst = kvoril_storage::sstable;

// Writes a table of 40 entries to a FaultFs and returns the file's bytes. When `sidecar` is not
// null it also receives the stamps file, or becomes empty if there is none.
Bytes table(bool encrypted, std::uint8_t codec, Bytes* sidecar) {
  auto fs = std::make_shared<FaultFs>();
  sst::WriteOptions o;
  o.path = "/t.sst";
  o.codec = codec;
  o.block_bytes = 1024;
  o.expected_entries = 40;
  if (encrypted) o.kek = kvoril_fuzz::fuzz_kek();
  int i = 0;
  std::vector<Bytes> keys;
  // Two digits with a leading zero keep the keys in byte order, k00 to k39; without it k10 would
  // sort before k2.
  for (int k = 0; k < 40; ++k) keys.push_back({'k', static_cast<std::uint8_t>('0' + k / 10),
                                               static_cast<std::uint8_t>('0' + k % 10)});
  Bytes value(60, 'v');
  // Hands the writer one entry per call and nullopt once the keys run out. `keys` and `value` live
  // outside the lambda, so they stay valid for the whole write.
  auto source = [&]() -> std::optional<sst::Result<sst::EntryRef>> {
    if (i == static_cast<int>(keys.size())) return std::nullopt;
    sst::EntryRef ref{keys[i], {static_cast<std::uint64_t>(1000 + i), 0}, std::nullopt};
    // Entries 3, 10, 17, 24, 31 and 38 go without a value. The other 34 hold 60 bytes each, 2,040
    // in all, which is more than one block of 1,024 bytes before compression.
    if (i % 7 != 3) ref.value = value;
    ++i;
    return ref;
  };
  (void)sst::SsTable::write_stream(fs, o, source);
  if (sidecar) *sidecar = fs->contents(sst::stamps_path("/t.sst")).value_or(Bytes{});
  return *fs->contents("/t.sst");
}

void sstable_seeds() {
  write("sstable", "plain_none", cat({{0x00}, table(false, 0, nullptr)}));
  write("sstable", "plain_lz4", cat({{0x00}, table(false, 1, nullptr)}));
  write("sstable", "plain_brotli", cat({{0x00}, table(false, 2, nullptr)}));
  write("sstable", "encrypted_lz4", cat({{0x00}, table(true, 1, nullptr)}));
  Bytes sidecar;
  // The call fills `sidecar` as well, so it comes before the seed is put together. The table's
  // length goes in front as two bytes, low byte first, to mark where the sidecar starts; it can
  // state at most 65,535.
  Bytes t = table(false, 0, &sidecar);
  write("sstable", "with_sidecar",
        cat({{0x01, static_cast<std::uint8_t>(t.size()), static_cast<std::uint8_t>(t.size() >> 8)},
             t, sidecar}));
  // Written: flags (plain, lz4, 1 KiB blocks), 3 entries, no damage; then encrypted, one flip.
  Bytes script = {0x02, 0x02, 3,
                  0, 1, 'a', 1, 1, 'v', 0, 0, 5, 0, 0, 0, 0,
                  1, 1, 'b', 9, 0, 0, 0, 0,
                  0, 1, 'c', 1, 2, 'x', 'y', 99, 0, 7, 0, 0, 0, 1,
                  0};
  write("sstable", "written_plain", script);
  Bytes enc = script;
  // Only bit 0 changes, from 0x02 to 0x03: encryption is switched on and the codec and block size
  // stay as they were.
  enc[1] = 0x03;
  enc.back() = 1;
  enc.insert(enc.end(), {10, 0, 0, 0, 0x01});
  write("sstable", "written_encrypted", enc);
}

void lz4_seeds() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "key " + std::to_string(i) + " value aaaaaaaabbbb; ";
  write("lz4", "raw_text", cat({{0x00, 0x01}, text_bytes(text)}));
  Bytes zeros(300, 0);
  Bytes stored = kvoril_storage::compress::compress(kvoril_storage::compress::kCodecLz4,
                                                    cat({text_bytes(text), zeros}));
  // This is the size before compression, not that of the stored bytes. The text is 1,070 bytes and
  // the zeros 300, so n is 1,370 and is written as 0x5a, 0x05.
  std::size_t n = text.size() + zeros.size();
  write("lz4", "stored_block",
        cat({{0x01, 0x00, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)},
             stored}));
}

namespace tsdb = kvoril_tsdb;

// The three files of a block framed as tsdb_block_fuzz.cc reads them.
Bytes framed_block(const Bytes& meta, const Bytes& series, const Bytes& chunks) {
  // Two bytes, low byte first, so a framed file may be at most 65,535 bytes. The chunks need no
  // length because they run to the end of the seed.
  auto u16 = [](std::size_t n) {
    return Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
  };
  return cat({u16(meta.size()), meta, u16(series.size()), series, chunks});
}

// Makes n samples 10 apart from `from`, with values rising by 0.5, and lets rechunk divide them by
// span. From -50 with n = 7 the times run to 10, so they cross zero. A span of 1 is shorter than
// the step and leaves one sample per chunk.
std::vector<tsdb::SealedChunk> chunks_of(std::int64_t from, int n, std::int64_t span) {
  std::vector<tsdb::Sample> samples;
  for (int i = 0; i < n; ++i) samples.push_back({from + 10 * i, 0.5 * i});
  return *tsdb::rechunk(samples, span);
}

// A block as write_block lays it out, its series.dat passed through `damage` first.
Bytes written_block(const tsdb::block::SeriesChunks& series,
                    const std::function<void(std::vector<tsdb::block::BlockSeries>&)>& damage) {
  auto fs = std::make_shared<FaultFs>();
  (void)fs->create_dir_all("/s/blocks", 0755);
  auto dir = *tsdb::block::write_block(*fs, "/s/blocks", 1, 0, series);
  Bytes meta = *fs->contents(dir / tsdb::block::kMetaFile);
  Bytes image = *fs->contents(dir / tsdb::block::kSeriesFile);
  Bytes chunks = *fs->contents(dir / tsdb::block::kChunksFile);
  // An empty function, which is what nullptr gives, leaves the image as written. Otherwise only
  // the series file is rebuilt, so the meta and chunk files still describe the undamaged block.
  if (damage) {
    auto decoded = *tsdb::block::decode_series(image);
    damage(decoded);
    // The put functions append, so the old image must go first. The fields below have to follow
    // the order decode_series reads, or the seed would be damaged in more than the intended place.
    image.clear();
    tsdb::wal::put_uvarint(image, decoded.size());
    for (const auto& s : decoded) {
      tsdb::wal::put_uvarint(image, s.labels.size());
      for (const auto& [name, value] : s.labels) {
        tsdb::wal::put_string(image, name);
        tsdb::wal::put_string(image, value);
      }
      tsdb::wal::put_uvarint(image, s.chunks.size());
      for (const auto& c : s.chunks) {
        tsdb::wal::put_uvarint(image, c.offset);
        tsdb::wal::put_uvarint(image, c.length);
        // Times can be negative, so they are zigzag coded, where -50 becomes 99; offsets, lengths
        // and counts are plain unsigned varints.
        tsdb::wal::put_zigzag(image, c.min_ts);
        tsdb::wal::put_zigzag(image, c.max_ts);
        tsdb::wal::put_uvarint(image, c.count);
      }
    }
  }
  return framed_block(meta, image, chunks);
}

void tsdb_block_seeds() {
  constexpr std::int64_t kSpan = 7'200'000;
  tsdb::block::SeriesChunks two = {
      {{{"host", "a"}, {"job", "x"}}, chunks_of(0, 130, kSpan)},
      {{{"host", "b"}}, chunks_of(-50, 7, kSpan)},
  };
  write("tsdb_block", "two_series", written_block(two, nullptr));
  write("tsdb_block", "empty", written_block({}, nullptr));
  // A reference claiming no samples for a chunk of three: the query skipped it while
  // compaction decoded it.
  write("tsdb_block", "count_zero_for_a_chunk_of_three",
        written_block({{{{"host", "a"}}, chunks_of(0, 3, kSpan)}},
                      [](auto& s) { s[0].chunks[0].count = 0; }));
  // A reference whose offset + length wraps past 2^64: it passed the size check as a span end.
  write("tsdb_block", "wrapped_reference",
        written_block(two, [](auto& s) {
          // The offset becomes 2^64 - 3, and adding the length of 4 wraps to 1. This needs the
          // second series of `two`.
          s[1].chunks[0].offset = ~0ull - 2;
          s[1].chunks[0].length = 4;
        }));
  // Every reference claims 65,535 samples of a one-sample chunk: reserved in full before.
  write("tsdb_block", "claimed_counts",
        written_block({{{{"host", "a"}}, chunks_of(0, 400, 1)}},
                      [](auto& s) {
                        for (auto& c : s[0].chunks) c.count = 65535;
                      }));
}

void tsdb_wal_seeds() {
  Bytes image;
  auto add = [&](const tsdb::wal::Record& r) {
    auto frame = tsdb::wal::encode_frame(r.encode());
    image.insert(image.end(), frame.begin(), frame.end());
  };
  // Series 0 and 7 are declared before the samples that refer to them by number. The first samples
  // record goes 0, 7, 0, so a series comes back after another one within the same record.
  add({tsdb::wal::SeriesRecord{0, {{"host", "a"}}}});
  add({tsdb::wal::SeriesRecord{7, {{"host", "b"}, {"job", "x"}}}});
  add({tsdb::wal::SamplesRecord{1'700'000'000'000, {{0, 10, 1.0}, {7, 20, 2.0}, {0, 30, 3.0}}}});
  add({tsdb::wal::SamplesRecord{0, {{7, 7'200'100, -0.0}}}});
  write("tsdb_wal", "one_segment", cat({{0x00}, image}));
  Bytes torn = image;
  // Losing three bytes cuts into the last frame only; the frames before it stay whole.
  torn.resize(torn.size() - 3);
  write("tsdb_wal", "torn_tail", cat({{0x00}, torn}));
  // The older samples record (type 2, no wall time), written by hand.
  Bytes old_samples = {tsdb::wal::kSamplesRecordNoWall};
  // One sample: the count 1, series 0, time 40 in zigzag form, then eight value bytes, seven zeros
  // and 0x40, which as a little-endian double is 2.0.
  tsdb::wal::put_uvarint(old_samples, 1);
  tsdb::wal::put_uvarint(old_samples, 0);
  tsdb::wal::put_zigzag(old_samples, 40);
  for (int i = 0; i < 8; ++i) old_samples.push_back(i == 7 ? 0x40 : 0);
  Bytes older = cat({image, tsdb::wal::encode_frame(old_samples)});
  // Half of the image by byte count, without regard to where a frame ends. The second segment
  // starts over with the full image, so it declares both series again before the older record uses
  // series 0.
  Bytes first(image.begin(), image.begin() + image.size() / 2);
  write("tsdb_wal", "two_segments_damaged_first",
        cat({{0x01, static_cast<std::uint8_t>(first.size()),
              static_cast<std::uint8_t>(first.size() >> 8)},
             first, older}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  // Set before the calls below, each of which writes under it. They share nothing else, so their
  // order does not matter.
  g_root = argv[1];
  value_codec();
  txn_manifest();
  catalog();
  wal_seeds();
  sstable_seeds();
  lz4_seeds();
  tsdb_block_seeds();
  tsdb_wal_seeds();
  return 0;
}
