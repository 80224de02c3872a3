#include "kvoril_types/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <set>

#include "base/test_allocations.h"
#include "kvoril_types/key.h"
#include "kvoril_types/row_scan.h"
#include "kvoril_types/test_bytes.h"

// Allocation accounting for the decoding-limit tests: while armed, counts the bytes requested
// from operator new and the largest single request.
namespace {
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_total{0};
std::atomic<std::size_t> g_largest{0};
}  // namespace

void kvoril_test_note_allocation(std::size_t n) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  g_total.fetch_add(n, std::memory_order_relaxed);
  std::size_t prev = g_largest.load(std::memory_order_relaxed);
  while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {
  }
}

namespace kvoril_types::codec {
namespace {

using testing::hex;
using testing::unhex;
using value::Document;

struct AllocationProbe {
  AllocationProbe() {
    g_total = 0;
    g_largest = 0;
    g_armed = true;
  }
  ~AllocationProbe() { g_armed = false; }
  std::size_t total() const { return g_total; }
  std::size_t largest() const { return g_largest; }
};

Value doc_value(std::vector<Document::Field> fields) {
  return Value::from_document(Document::from_fields(std::move(fields)));
}

std::string decode_error(const std::vector<uint8_t>& bytes) {
  auto r = Value::decode(bytes);
  return r ? "ok: " + r->debug_string() : r.error().to_string();
}

std::vector<uint8_t> nested_arrays(int depth) {
  std::vector<uint8_t> out;
  for (int i = 0; i < depth; ++i) {
    out.push_back(kTagArray);
    for (uint8_t b : {1, 0, 0, 0}) out.push_back(b);
  }
  out.push_back(kTagNull);
  return out;
}

// The accounting sees every form of operator new, and each block goes back through the
// matching delete; under AddressSanitizer a form left to the sanitizer would be a mismatch.
TEST(TypesCodec, AllocationAccountingSeesEveryForm) {
  struct alignas(64) Wide {
    char bytes[64];
  };
  AllocationProbe probe;
  delete new int(1);
  delete[] new int[3];
  delete new (std::nothrow) int(2);
  delete[] new (std::nothrow) int[5];
  Wide* wide = new Wide;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 64, 0u);
  delete wide;
  delete[] new Wide[2];
  delete new (std::nothrow) Wide;
  delete[] new (std::nothrow) Wide[3];
  ::operator delete(::operator new(7, std::nothrow), std::nothrow);
  ::operator delete (::operator new (9, std::align_val_t{32}, std::nothrow), std::align_val_t{32},
                     std::nothrow);
  // stable_sort takes its buffer with the nothrow form and gives it back with plain delete.
  std::vector<int> v(1000);
  for (int i = 0; i < 1000; ++i) v[i] = (i * 7919) % 1000;
  std::stable_sort(v.begin(), v.end());
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  const std::size_t plain = sizeof(int) * (1 + 3 + 1 + 5) + 7;
  const std::size_t aligned = sizeof(Wide) * (1 + 2 + 1 + 3) + 9;
  EXPECT_GE(probe.total(), plain + aligned + 500 * sizeof(int));
  EXPECT_GE(probe.largest(), 3 * sizeof(Wide));
}

TEST(TypesCodec, EncodesTheByteLayout) {
  value::Uuid uuid;
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(i);
  struct Case {
    Value v;
    std::string_view bytes;
  };
  const Case cases[] = {
      {Value(), "00"},
      {Value::from_bool(true), "01 01"},
      {Value::from_bool(false), "01 00"},
      {Value::from_int(1), "02 01 00 00 00 00 00 00 00"},
      {Value::from_int(-2), "02 FE FF FF FF FF FF FF FF"},
      {Value::from_float(-0.0), "03 00 00 00 00 00 00 00 80"},
      {Value::from_float(1.0), "03 00 00 00 00 00 00 F0 3F"},
      {Value::from_decimal(-1, 2),
       "04 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 02 00 00 00"},
      {Value::from_string("ab"), "05 02 00 00 00 61 62"},
      {Value::from_bytes({0, 0xff}), "06 02 00 00 00 00 FF"},
      {Value::from_uuid(uuid), "07 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
      {Value::from_timestamp(256), "08 00 01 00 00 00 00 00 00"},
      {Value::from_array({}), "09 00 00 00 00"},
      {Value::from_array({Value(), Value::from_bool(true)}), "09 02 00 00 00 00 01 01"},
      {Value::from_document({}), "0A 00 00 00 00"},
      {doc_value({{"a", Value::from_bool(true)}}), "0A 01 00 00 00 01 00 00 00 61 01 01"},
      {doc_value({{"b", Value()}, {"", Value::from_int(0)}}),
       "0A 02 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 01 00 00 00 62 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.v.encode()), c.bytes) << c.v.debug_string();
    EXPECT_EQ(encoded_size(c.v), unhex(c.bytes).size());
    std::vector<uint8_t> appended = {0xAA};
    encode_value(c.v, appended);
    EXPECT_EQ(hex(appended), "AA " + std::string(c.bytes));
    auto back = Value::decode(unhex(c.bytes));
    ASSERT_TRUE(back) << c.bytes << ": " << back.error().to_string();
    EXPECT_EQ(back->debug_string(), c.v.debug_string());
    // Documents also lay out end to end in a caller's buffer: the size is exact and the bytes
    // are those of encode_document.
    if (const Document* doc = c.v.get_document()) {
      const std::size_t n = Value::encoded_document_size(*doc);
      EXPECT_EQ(n, unhex(c.bytes).size());
      std::vector<uint8_t> laid(2 * n + 1, 0xEE);
      uint8_t* mid = Value::encode_document_to(laid.data(), *doc);
      EXPECT_EQ(mid, laid.data() + n);
      EXPECT_EQ(Value::encode_document_to(mid, *doc), laid.data() + 2 * n);
      EXPECT_EQ(hex(laid), std::string(c.bytes) + " " + std::string(c.bytes) + " EE");
      // And from its fields alone, without the Document.
      std::vector<FieldRef> fields;
      for (const auto& [name, v] : *doc) fields.push_back({name, &v});
      EXPECT_EQ(encoded_fields_size(fields), n);
      std::vector<uint8_t> from_fields(n + 1, 0xEE);
      EXPECT_EQ(encode_fields_to(from_fields.data(), fields), from_fields.data() + n);
      EXPECT_EQ(hex(from_fields), std::string(c.bytes) + " EE");
    }
  }
  EXPECT_EQ(Value::encode_document(doc_value({{"a", Value::from_bool(true)}}).as_document()),
            unhex("0A 01 00 00 00 01 00 00 00 61 01 01"));
}

TEST(TypesCodec, KeepsFloatBitsExactly) {
  for (uint64_t bits : {0x7FF8000000000001ULL, 0xFFF0000000000000ULL, 0x8000000000000000ULL,
                        0x0000000000000001ULL}) {
    auto back = Value::decode(Value::from_float(std::bit_cast<double>(bits)).encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(std::bit_cast<uint64_t>(back->as_float()), bits);
  }
}

TEST(TypesCodec, DecodingFailuresAndLenientBytes) {
  std::vector<uint8_t> huge_doc = unhex("0A FF FF FF FF 00 00 00 00 00 00 00 00 00");
  struct Case {
    std::string_view bytes;
    std::string_view result;
  };
  const Case cases[] = {
      {"", "cannot represent value as JSON: unexpected end of input"},
      {"0B", "cannot represent value as JSON: unknown value tag"},
      {"FF", "cannot represent value as JSON: unknown value tag"},
      {"02 01 02 03", "cannot represent value as JSON: unexpected end of input"},
      {"02 01 00 00 00 00 00 00 00 00",
       "cannot represent value as JSON: trailing bytes after value"},
      {"01", "cannot represent value as JSON: unexpected end of input"},
      {"01 05", "ok: Bool(true)"},
      {"01 00", "ok: Bool(false)"},
      {"04 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00",
       "cannot represent value as JSON: unexpected end of input"},
      {"05 02 00 00 00 FF FE", "cannot represent value as JSON: invalid utf-8 in string"},
      {"05 02 00 00 00 C0 80", "cannot represent value as JSON: invalid utf-8 in string"},
      {"05 03 00 00 00 ED A0 80", "cannot represent value as JSON: invalid utf-8 in string"},
      {"05 02 00 00 00 C3 A9", "ok: String(\"\xC3\xA9\")"},
      {"05 05 00 00 00 61", "cannot represent value as JSON: unexpected end of input"},
      {"06 FF FF FF FF 00", "cannot represent value as JSON: unexpected end of input"},
      {"09 FF FF FF FF 00 00", "cannot represent value as JSON: unexpected end of input"},
      {"09 02 00 00 00 00 0B", "cannot represent value as JSON: unknown value tag"},
      {"0A 01 00 00 00 01 00 00 00 FF 00",
       "cannot represent value as JSON: invalid utf-8 in string"},
      {"0A 01 00 00 00 05 00 00 00 61", "cannot represent value as JSON: unexpected end of input"},
      // The field a twice: the later value wins.
      {"0A 02 00 00 00 01 00 00 00 61 02 01 00 00 00 00 00 00 00 01 00 00 00 61 01 01",
       "ok: Document(Document({\"a\": Bool(true)}))"},
      // Names out of order are accepted and sorted.
      {"0A 02 00 00 00 01 00 00 00 62 00 01 00 00 00 61 00",
       "ok: Document(Document({\"a\": Null, \"b\": Null}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(unhex(c.bytes)), c.result) << c.bytes;
  EXPECT_EQ(decode_error(huge_doc), "cannot represent value as JSON: unexpected end of input");
}

TEST(TypesCodec, HugeCountsAllocateNothingLarge) {
  for (std::string_view bytes : {"09 FF FF FF FF 00 00", "0A FF FF FF FF 00 00 00 00 00 00",
                                 "06 FF FF FF FF 00", "05 FF FF FF 7F 61 62"}) {
    std::vector<uint8_t> input = unhex(bytes);
    AllocationProbe probe;
    auto r = Value::decode(input);
    std::size_t largest = probe.largest();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), kEndOfInputError);
    EXPECT_LT(largest, 4096u) << bytes;
  }
  // Arrays nested to the limit, each announcing as many elements as bytes remain: what is
  // reserved stays proportional to the input, not to depth times the announced counts.
  std::vector<uint8_t> input;
  for (int i = 0; i < kMaxNestingDepth; ++i) {
    input.push_back(kTagArray);
    for (int b = 0; b < 4; ++b) input.push_back(0);
  }
  input.resize(input.size() + 60000, 0x00);
  for (int i = 0; i < kMaxNestingDepth; ++i) {
    uint32_t count = static_cast<uint32_t>(input.size() - 5 * (i + 1));
    std::memcpy(&input[5 * i + 1], &count, 4);
  }
  AllocationProbe probe;
  auto r = Value::decode(input);
  std::size_t total = probe.total();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), kEndOfInputError);
  EXPECT_LT(total, 16u << 20);
}

// A count larger than the input can hold is not itself the error: entries are read in order and
// the first one that fails names the fault, in every reader. Readers that skip do not check
// UTF-8, so they run on to the end of the input instead.
TEST(TypesCodec, OversizedCountsReportTheFirstFailingEntry) {
  std::string too_deep;
  for (int i = 0; i < kMaxNestingDepth + 2; ++i) too_deep += "09 FF FF FF FF ";
  too_deep += "00";
  struct Case {
    std::string value;  // one encoded value
    std::string_view decoded;
    std::string_view skipped;
  };
  const Case cases[] = {
      {"09 FF FF FF FF 0B", kUnknownTagError, kUnknownTagError},
      {"09 FF FF FF FF 00 00", kEndOfInputError, kEndOfInputError},
      {"09 FF FF FF FF 05 02 00 00 00 FF FE", kInvalidUtf8Error, kEndOfInputError},
      {"0A FF FF FF FF 01 00 00 00 FF 00", kInvalidUtf8Error, kEndOfInputError},
      {"0A FF FF FF FF 00 00 00 00 0B", kUnknownTagError, kUnknownTagError},
      {"0A FF FF FF FF 00 00 00 00 09 FF FF FF FF 0C", kUnknownTagError, kUnknownTagError},
      {"09 02 00 00 00 00", kEndOfInputError, kEndOfInputError},
      {too_deep, kTooDeepError, kTooDeepError},
  };
  std::vector<std::optional<Value>> slots;
  for (const auto& c : cases) {
    const std::vector<uint8_t> v = unhex(c.value);
    EXPECT_EQ(Value::decode(v).error().detail(), c.decoded) << c.value;
    Cursor at(v);
    EXPECT_EQ(decode_value(at).error().detail(), c.decoded) << c.value;
    Cursor past(v);
    EXPECT_EQ(skip_value(past).error().detail(), c.skipped) << c.value;
    std::vector<uint8_t> key;
    EXPECT_EQ(value::transcode_key_value(v, key).error().detail(), c.decoded) << c.value;

    // The value as the field a of a document, and as a field of empty name.
    std::vector<uint8_t> row = unhex("0A 01 00 00 00 01 00 00 00 61");
    row.insert(row.end(), v.begin(), v.end());
    EXPECT_EQ(Value::decode_document_projected(row, FieldSet{"a"}).error().detail(), c.decoded)
        << c.value;
    EXPECT_EQ(Value::decode_document_projected(row, FieldSet{"b"}).error().detail(), c.skipped)
        << c.value;
    const std::vector<std::string> wanted = {"a"}, other = {"zz"};
    EXPECT_EQ(Value::scan_fields_into(row, wanted, slots).error().detail(), c.decoded) << c.value;
    EXPECT_EQ(Value::scan_fields_into(row, other, slots).error().detail(), c.skipped) << c.value;
    std::vector<uint8_t> unnamed = unhex("0A 01 00 00 00 00 00 00 00");
    unnamed.insert(unnamed.end(), v.begin(), v.end());
    EXPECT_EQ(Value::doc_has_reserved(unnamed).error().detail(), c.skipped) << c.value;
  }
}

TEST(TypesCodec, FieldsInDescendingOrderDecodeInLinearTime) {
  // 100000 fields named in descending order: placing each one in order as it arrives would take
  // minutes; sorting once at the end takes milliseconds.
  constexpr uint32_t kFields = 100000;
  std::vector<uint8_t> input = {kTagDocument};
  auto put_u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) input.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put_u32(kFields);
  for (uint32_t i = kFields; i > 0; --i) {
    char name[16];
    int n = std::snprintf(name, sizeof name, "\x01%08u", i);
    put_u32(static_cast<uint32_t>(n));
    input.insert(input.end(), name, name + n);
    input.push_back(kTagNull);
  }
  auto start = std::chrono::steady_clock::now();
  auto full = Value::decode(input);
  auto projected = Value::decode_document_projected(input, FieldSet{});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(full);
  ASSERT_TRUE(projected);
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  const Document& doc = full->as_document();
  ASSERT_EQ(doc.size(), kFields);
  EXPECT_EQ(doc.begin()->first,
            "\x01"
            "00000001");
  EXPECT_TRUE(std::is_sorted(doc.begin(), doc.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  EXPECT_EQ(*projected, doc);
}

TEST(TypesCodec, NestingIsBounded) {
  auto at_limit = Value::decode(nested_arrays(kMaxNestingDepth));
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->encode(), nested_arrays(kMaxNestingDepth));

  for (auto input : {nested_arrays(kMaxNestingDepth + 1), nested_arrays(100000)}) {
    auto r = Value::decode(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "cannot represent value as JSON: nesting deeper than 128 levels");
    Cursor c(input);
    EXPECT_EQ(skip_value(c).error().detail(), kTooDeepError);
  }
  // Documents count as levels too.
  std::vector<uint8_t> docs;
  for (int i = 0; i <= kMaxNestingDepth; ++i)
    for (int b : {0x0A, 1, 0, 0, 0, 1, 0, 0, 0, 0x78}) docs.push_back(b);
  docs.push_back(0);
  EXPECT_EQ(Value::decode(docs).error().detail(), kTooDeepError);
}

TEST(TypesCodec, CursorReadsValuesInTurn) {
  std::vector<uint8_t> buf = {0xEE};
  Value::from_int(7).encode_value(buf);
  Value::from_string("xy").encode_value(buf);
  Value::from_array({Value::from_string("\xFF")}).encode_value(buf);  // invalid text inside
  Value().encode_value(buf);

  Cursor c(buf, 1);
  EXPECT_EQ(decode_value(c), Value::from_int(7));
  EXPECT_EQ(c.pos(), 10u);
  EXPECT_EQ(decode_value(c), Value::from_string("xy"));
  std::size_t array_at = c.pos();
  // The skipper does not check text and lands where the next value starts.
  ASSERT_TRUE(skip_value(c));
  EXPECT_EQ(c.pos(), buf.size() - 1);
  c.set_pos(array_at);
  EXPECT_EQ(decode_value(c).error().detail(), kInvalidUtf8Error);
  c.set_pos(buf.size() - 1);
  EXPECT_EQ(decode_value(c), Value());
  EXPECT_TRUE(c.at_end());
  EXPECT_EQ(decode_value(c).error().detail(), kEndOfInputError);

  std::vector<uint8_t> text = unhex("02 00 00 00 61 62 03 00 00 00 FF");
  Cursor t(text);
  EXPECT_EQ(t.string(), "ab");
  EXPECT_EQ(t.string().error().detail(), kEndOfInputError);
  // Truncation is found by the skipper as well.
  std::vector<uint8_t> cut = unhex("0A 01 00 00 00 01 00 00 00 61 02 00");
  Cursor s(cut);
  EXPECT_EQ(skip_value(s).error().detail(), kEndOfInputError);
}

// The skipper steps over an array's fixed-width elements in place of a call each; it must land
// where the decoder ends, or fail as the decoder does, whatever the elements' kinds.
TEST(TypesCodec, SkippingArraysAgreesWithTheDecoder) {
  const std::string f = "03 00 00 00 00 00 00 F0 3F";  // Float 1.0
  const std::string_view cases[] = {
      "09 00 00 00 00",
      // Every fixed-width kind, then a text and a nested array among them.
      "09 07 00 00 00 00 01 01 02 05 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 "
      "07 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 08 01 00 00 00 00 00 00 00 "
      "05 01 00 00 00 61",
      "09 03 00 00 00 00 09 01 00 00 00 01 01 05 01 00 00 00 61",
      // Cut inside a float, before an element's tag, and inside the element count.
      "09 02 00 00 00 03 00 00 00 00 00 00 F0 3F 03 00 00",
      "09 02 00 00 00 03 00 00 00 00 00 00 F0 3F",
      "09 02 00",
      // Kinds the skipper does not know, after a float and as the first element.
      "09 02 00 00 00 03 00 00 00 00 00 00 F0 3F 0B",
      "09 01 00 00 00 FF",
      "09 01 00 00 00 04 00 00",
  };
  for (std::string_view hex : cases) {
    for (const std::string& bytes : {std::string(hex), std::string(hex) + " " + f}) {
      const std::vector<uint8_t> buf = unhex(bytes);
      Cursor decoded(buf), skipped(buf);
      auto value = decode_value(decoded);
      auto skip = skip_value(skipped);
      ASSERT_EQ(value.has_value(), skip.has_value()) << bytes;
      if (value) {
        EXPECT_EQ(skipped.pos(), decoded.pos()) << bytes;
      } else {
        EXPECT_EQ(skip.error().detail(), value.error().detail()) << bytes;
      }
    }
  }
}

std::vector<uint8_t> sample_row() {
  return doc_value(
             {{"a", Value::from_int(1)}, {"b", Value::from_int(2)}, {"\x01m", Value::from_int(3)}})
      .encode();
}

TEST(TypesCodec, ProjectedDecodingKeepsWantedAndReservedFields) {
  std::vector<uint8_t> row = sample_row();
  EXPECT_EQ(Value::decode_document_projected(row, FieldSet{"b"})->debug_string(),
            R"(Document({"\u{1}m": Int(3), "b": Int(2)}))");
  EXPECT_EQ(Value::decode_document_projected(row, FieldSet{})->debug_string(),
            R"(Document({"\u{1}m": Int(3)}))");
  std::vector<std::string> many = {"a", "c", "d", "e", "f", "g", "h", "i", "j"};
  FieldSet hashed(std::set<std::string>(many.begin(), many.end()));
  ASSERT_TRUE(hashed.uses_hash());
  EXPECT_EQ(Value::decode_document_projected(row, hashed)->debug_string(),
            R"(Document({"\u{1}m": Int(3), "a": Int(1)}))");

  // A skipped field's bad name passes with few wanted names and fails with many.
  std::vector<uint8_t> bad_name = unhex("0A 01 00 00 00 01 00 00 00 FF 00");
  EXPECT_TRUE(Value::decode_document_projected(bad_name, FieldSet{"a"}));
  EXPECT_EQ(Value::decode_document_projected(bad_name, hashed).error().detail(), kInvalidUtf8Error);
  std::vector<uint8_t> bad_reserved = unhex("0A 01 00 00 00 02 00 00 00 01 FF 00");
  EXPECT_EQ(Value::decode_document_projected(bad_reserved, FieldSet{"a"}).error().detail(),
            kInvalidUtf8Error);
  std::vector<uint8_t> trailing = row;
  trailing.push_back(0);
  EXPECT_EQ(Value::decode_document_projected(trailing, FieldSet{"a"}).error().detail(),
            kTrailingBytesError);
}

TEST(TypesCodec, FieldScanFillsSlots) {
  std::vector<std::string> names = {"b", "zz"};
  std::vector<std::optional<Value>> slots = {Value::from_int(99), Value(), Value()};
  std::vector<uint8_t> plain =
      doc_value({{"a", Value::from_int(1)}, {"b", Value::from_int(2)}}).encode();
  auto r = Value::scan_fields_into(plain, names, slots);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0], Value::from_int(2));
  EXPECT_FALSE(slots[1]);

  EXPECT_EQ(Value::scan_fields_into(sample_row(), names, slots), true);

  // A repeated name: the later field's value stays in the slot.
  std::vector<uint8_t> twice = unhex("0A 02 00 00 00 01 00 00 00 62 01 00 01 00 00 00 62 01 01");
  ASSERT_TRUE(Value::scan_fields_into(twice, names, slots));
  EXPECT_EQ(slots[0], Value::from_bool(true));

  // Values found before a failure stay in their slots.
  std::vector<uint8_t> cut = unhex("0A 02 00 00 00 01 00 00 00 62 01 01 02 00 00 00 7A 7A 02 00");
  EXPECT_EQ(Value::scan_fields_into(cut, names, slots).error().detail(), kEndOfInputError);
  EXPECT_EQ(slots[0], Value::from_bool(true));
  EXPECT_FALSE(slots[1]);
}

// A name listed more than once: the first listing takes the field and the later ones stay empty,
// whether the field comes in the list's order or not and however long the list is.
TEST(TypesCodec, FieldScanFillsTheFirstOfRepeatedNames) {
  // {a: 1, b: 2}
  const std::vector<uint8_t> row =
      unhex("0a0200000001000000610201000000000000000100000062020200000000000000");
  std::vector<std::string> padding;
  for (int i = 0; i < 16; ++i) padding.push_back("c" + std::to_string(i));
  auto padded = [&](std::vector<std::string> tail) {
    std::vector<std::string> names = padding;
    names.insert(names.end(), tail.begin(), tail.end());
    return names;
  };
  auto padded_slots = [&](std::vector<std::optional<int64_t>> tail) {
    std::vector<std::optional<int64_t>> want(padding.size());
    want.insert(want.end(), tail.begin(), tail.end());
    return want;
  };
  struct Case {
    std::vector<std::string> names;
    std::vector<std::optional<int64_t>> want;
  };
  const std::vector<Case> cases = {
      {{"b", "a", "b"}, {2, 1, std::nullopt}},
      {{"a", "b", "a", "b"}, {1, 2, std::nullopt, std::nullopt}},
      {{"a", "a", "b", "b"}, {1, std::nullopt, 2, std::nullopt}},
      {{"b", "b", "a"}, {2, std::nullopt, 1}},
      {padded({"b", "a", "b"}), padded_slots({2, 1, std::nullopt})},
  };
  std::vector<std::optional<Value>> slots;
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& n : c.names) label += n + " ";
    std::vector<Value> direct(c.names.size());
    ASSERT_TRUE(Value::scan_fields_into(row, c.names, slots)) << label;
    ASSERT_TRUE(scan_fields_row(row, c.names, direct)) << label;
    ASSERT_EQ(slots.size(), c.want.size()) << label;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Value want = c.want[i] ? Value::from_int(*c.want[i]) : Value();
      EXPECT_EQ(slots[i].has_value(), c.want[i].has_value()) << label << " slot " << i;
      if (slots[i]) EXPECT_EQ(*slots[i], want) << label << " slot " << i;
      EXPECT_EQ(direct[i], want) << label << " entry " << i;
    }
  }
}

// Rows of every kind of field, whole, cut short at every byte and damaged at every byte.
std::vector<Document::Field> scan_fields_sample() {
  return {
      {"g", Value::from_int(7)},
      {"id", Value::from_int(-3)},
      {"s", Value::from_string("abc")},
      {"t", Value::from_timestamp(5)},
      {"u", Value::from_float(-0.0)},
      {"b", Value::from_bool(true)},
      {"n", Value()},
      {"d", Value::from_decimal(12345, 2)},
      {"v", Value::from_uuid(value::Uuid{1, 2, 3})},
      {"a", Value::from_array({Value::from_int(1), Value::from_string("q")})},
      {"x", Value::from_float(2.5)},
      {"\x01m", Value::from_int(1)},
  };
}

std::vector<std::vector<uint8_t>> damaged_rows(const std::vector<Document::Field>& fields) {
  std::vector<std::vector<uint8_t>> rows;
  for (std::size_t first = 0; first < fields.size(); ++first) {
    std::vector<Document::Field> some(fields.begin() + static_cast<std::ptrdiff_t>(first),
                                      fields.end());
    const std::vector<uint8_t> row = doc_value(std::move(some)).encode();
    for (std::size_t cut = 0; cut <= row.size(); ++cut) {
      rows.emplace_back(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    for (std::size_t at = 0; at < row.size(); ++at) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x0b}, uint8_t{0x80}}) {
        std::vector<uint8_t> bad = row;
        bad[at] ^= flip;
        rows.push_back(std::move(bad));
      }
    }
  }
  return rows;
}

// The scan reads fixed-size values inline; it must agree with the full decoder on every row,
// cut and damaged ones included: the same values, or the same fault.
TEST(TypesCodec, FieldScanAgreesWithTheFullDecoder) {
  const std::vector<std::string> names = {"x", "id", "s", "\x01m", "nope"};
  const std::vector<Document::Field> fields = scan_fields_sample();
  const std::vector<std::vector<uint8_t>> rows = damaged_rows(fields);
  std::vector<std::optional<Value>> slots;
  std::size_t decoded = 0;
  for (const auto& row : rows) {
    auto want = Value::decode(row);
    auto got = Value::scan_fields_into(row, names, slots);
    // Straight into a result row: the same outcome, and each entry the slot's value or Null.
    std::vector<Value> direct(names.size());
    auto got_direct = scan_fields_row(row, names, direct);
    ASSERT_EQ(got_direct.has_value(), got.has_value()) << hex(row);
    if (got) {
      EXPECT_EQ(*got_direct, *got) << hex(row);
      for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(direct[i].debug_string(),
                  slots[i] ? slots[i]->debug_string() : Value().debug_string())
            << hex(row) << " " << names[i];
      }
    } else {
      EXPECT_EQ(got_direct.error(), got.error()) << hex(row);
    }
    if (!row.empty() && row[0] != kTagDocument) {
      EXPECT_EQ(got.error().detail(), kScanNotDocumentError) << hex(row);
      continue;
    }
    // The scan checks the text only of values it keeps: a damaged name or skipped text may pass.
    if (!want && want.error().detail() == kInvalidUtf8Error) continue;
    if (!want) {
      ASSERT_FALSE(got) << hex(row);
      EXPECT_EQ(got.error(), want.error()) << hex(row);
      continue;
    }
    const Document* doc = want->get_document();
    ASSERT_NE(doc, nullptr) << hex(row);
    ASSERT_TRUE(got) << hex(row) << " " << got.error().detail();
    ++decoded;
    bool reserved = false;
    for (const auto& [name, v] : *doc) reserved = reserved || (!name.empty() && name[0] == 1);
    EXPECT_EQ(*got, reserved) << hex(row);
    ASSERT_EQ(slots.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Value* v = doc->get(names[i]);
      ASSERT_EQ(slots[i].has_value(), v != nullptr) << hex(row) << " " << names[i];
      if (v != nullptr) EXPECT_EQ(slots[i]->debug_string(), v->debug_string()) << hex(row);
    }
  }
  EXPECT_GT(decoded, fields.size());
}

// Locating fields stands in for scanning them while they hold kinds of fixed size: it fails
// exactly where the scan fails, finds what the scan fills, and leaves every other row to it.
TEST(TypesCodec, LocatingFixedFieldsAgreesWithTheFieldScan) {
  const std::vector<std::vector<uint8_t>> rows = damaged_rows(scan_fields_sample());
  const std::vector<std::vector<std::string>> name_sets = {
      {"x", "id", "nope"}, {"d", "v", "t", "b", "n", "u"}, {"s", "id"}, {"a"}};
  std::size_t located = 0, left = 0;
  for (const auto& names : name_sets) {
    std::vector<std::optional<Value>> slots;
    std::vector<std::size_t> at(names.size());
    for (const auto& row : rows) {
      auto got = locate_fixed_fields(row, names, at);
      auto want = Value::scan_fields_into(row, names, slots);
      if (!got) {
        ASSERT_FALSE(want) << hex(row);
        EXPECT_EQ(got.error(), want.error()) << hex(row);
        continue;
      }
      if (*got == FieldSpots::kOther) {
        ++left;
        bool variable = false;
        for (const auto& slot : slots) {
          variable = variable || (slot && (slot->get_string() || slot->get_array() ||
                                           slot->get_document() || slot->get_bytes()));
        }
        EXPECT_TRUE(!want || *want || variable) << hex(row);
        continue;
      }
      ++located;
      ASSERT_TRUE(want) << hex(row) << " " << want.error().detail();
      EXPECT_FALSE(*want) << hex(row);
      for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(at[i] != kFieldAbsent, slots[i].has_value()) << hex(row) << " " << names[i];
        if (slots[i]) {
          EXPECT_EQ(fixed_value_at(row, at[i]).debug_string(), slots[i]->debug_string())
              << hex(row) << " " << names[i];
        }
      }
    }
  }
  EXPECT_GT(located, 50u);
  EXPECT_GT(left, 50u);

  // A repeated name: the later field is the one found.
  const std::vector<std::string> b = {"b"};
  std::vector<std::size_t> one(1);
  std::vector<uint8_t> twice = unhex("0A 02 00 00 00 01 00 00 00 62 01 00 01 00 00 00 62 01 01");
  ASSERT_EQ(locate_fixed_fields(twice, b, one), FieldSpots::kFixed);
  EXPECT_EQ(fixed_value_at(twice, one[0]), Value::from_bool(true));
}

// A learnt layout stands in for the walk: a row of its size that differs only in values gets the
// places learnt, and one that differs in a byte steering the walk (a count, a name length, a
// name, a kind tag) is walked and answered as ever, damage included.
TEST(TypesCodec, ALearntLayoutAnswersEveryRowAsTheWalkDoes) {
  const std::vector<Document::Field> base = {
      {"g", Value::from_int(7)},         {"id", Value::from_int(-3)},
      {"t", Value::from_timestamp(5)},   {"u", Value::from_float(-0.0)},
      {"b", Value::from_bool(true)},     {"n", Value()},
      {"d", Value::from_decimal(12345, 2)}, {"v", Value::from_uuid(value::Uuid{1, 2, 3})},
      {"x", Value::from_float(2.5)},
  };
  // A second row with one more field, so that one of the two ends inside an 8-byte word, which
  // the layout compares on its own.
  std::vector<Document::Field> longer = base;
  longer.push_back({"z", Value::from_bool(false)});
  std::size_t same_size = 0, answered = 0, ragged = 0;
  for (const auto& fields : {base, longer}) {
    const std::vector<uint8_t> learnt = doc_value(fields).encode();
    if (learnt.size() % 8 != 0) ++ragged;
    const std::vector<std::vector<uint8_t>> rows = damaged_rows(fields);
    const std::vector<std::vector<std::string>> name_sets = {
        {"x", "id", "nope"}, {"d", "v", "t", "b", "n", "u"}, {"g"}};
    for (const auto& names : name_sets) {
      std::vector<std::size_t> want_at(names.size()), got_at(names.size()),
          base_at(names.size());
      // One layout learnt from the intact row before each row, and one carried along the rows.
      FixedLayout carried;
      for (const auto& row : rows) {
        FixedLayout fresh;
        ASSERT_EQ(locate_fixed_fields(learnt, names, base_at, fresh), FieldSpots::kFixed);
        auto want = locate_fixed_fields(row, names, want_at);
        // The learnt places themselves, for a row the layout answers.
        if (const std::size_t* at = fresh.spots_if_matches(row, names)) {
          ASSERT_TRUE(want && *want == FieldSpots::kFixed) << hex(row);
          EXPECT_EQ(std::vector<std::size_t>(at, at + names.size()), want_at) << hex(row);
          ++answered;
        }
        for (FixedLayout* layout : {&fresh, &carried}) {
          std::fill(got_at.begin(), got_at.end(), std::size_t{12345});
          auto got = locate_fixed_fields(row, names, got_at, *layout);
          ASSERT_EQ(got.has_value(), want.has_value()) << hex(row);
          if (!want) {
            EXPECT_EQ(got.error(), want.error()) << hex(row);
            continue;
          }
          ASSERT_EQ(*got, *want) << hex(row);
          if (*want == FieldSpots::kFixed) EXPECT_EQ(got_at, want_at) << hex(row);
        }
        if (row.size() == learnt.size()) ++same_size;
      }
    }
  }
  // Most damaged rows keep the size of the intact one, so the layout is put to the test.
  EXPECT_GT(same_size, 200u);
  EXPECT_GT(answered, 0u);
  EXPECT_GT(ragged, 0u);
}

TEST(TypesCodec, ReservedFieldTestReadsOnlyLeadingFields) {
  struct Case {
    std::string_view bytes;
    bool want;
  };
  const Case cases[] = {
      {"0A 00 00 00 00", false},
      // The empty name, then a reserved name.
      {"0A 02 00 00 00 00 00 00 00 00 02 00 00 00 01 6D 00", true},
      // A name starting with 00 does not decide.
      {"0A 02 00 00 00 01 00 00 00 00 00 01 00 00 00 01 00", true},
      // The first field a decides; the broken bytes after it are never read.
      {"0A 02 00 00 00 01 00 00 00 61 00 FF FF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Value::doc_has_reserved(unhex(c.bytes)), c.want) << c.bytes;
}

TEST(TypesCodec, DocumentReadersCheckTheirInput) {
  std::vector<std::string> names = {"a"};
  std::vector<std::optional<Value>> slots;
  auto texts = [&](std::string_view bytes) {
    std::vector<uint8_t> b = unhex(bytes);
    return std::vector<std::string>{
        Value::decode_document_projected(b, FieldSet{"a"}).error().detail(),
        Value::doc_has_reserved(b).error().detail(),
        Value::scan_fields_into(b, names, slots).error().detail()};
  };
  const std::string eof(kEndOfInputError);
  EXPECT_EQ(texts(""), (std::vector<std::string>{eof, eof, eof}));
  EXPECT_EQ(texts("0A 00 00 00"), (std::vector<std::string>{eof, eof, eof}));
  EXPECT_EQ(texts("09 00 00 00 00"),
            (std::vector<std::string>{std::string(kProjectedNotDocumentError),
                                      std::string(kReservedNotDocumentError),
                                      std::string(kScanNotDocumentError)}));
}


// Field names are compared by words that overlap within the name: a name is found only when
// every byte agrees, at every length, and a prefix or an extension of it is another name.
TEST(TypesCodec, FieldNamesMatchOnlyWhenEveryByteAgrees) {
  for (std::size_t len = 1; len <= 20; ++len) {
    std::string stored;
    for (std::size_t i = 0; i < len; ++i) stored += static_cast<char>('a' + i);
    Document doc;
    doc.insert(stored, Value::from_int(7));
    doc.insert("zz", Value::from_int(8));
    const std::vector<uint8_t> row = Value::encode_document(doc);
    std::vector<std::string> misses = {stored.substr(0, len - 1), stored + "a"};
    for (std::size_t p = 0; p < len; ++p) {
      std::string near = stored;
      near[p] = static_cast<char>(near[p] ^ 0x20);
      misses.push_back(near);
    }
    for (const auto& name : misses) {
      const std::vector<std::string> names = {name, stored};
      std::vector<Value> got(names.size());
      ASSERT_TRUE(scan_fields_row(row, names, got)) << stored;
      EXPECT_TRUE(got[0].is_null()) << stored << " found as " << name;
      EXPECT_EQ(got[1].debug_string(), Value::from_int(7).debug_string()) << stored;
      std::vector<std::size_t> at(names.size());
      ASSERT_EQ(locate_fixed_fields(row, names, at), FieldSpots::kFixed) << stored;
      EXPECT_EQ(at[0], kFieldAbsent) << stored << " located as " << name;
      EXPECT_NE(at[1], kFieldAbsent) << stored;
    }
  }
}

// ASCII texts are told by a few words: a broken sequence at any byte of a text of any length is
// still refused, by the decoder and by the field scan, and a valid one anywhere accepted.
TEST(TypesCodec, TextsOfEveryLengthAreCheckedAtEveryByte) {
  struct Insert {
    std::string_view bytes;
    bool valid;
  };
  const Insert inserts[] = {
      {"\xFF", false}, {"\x80", false}, {"\xC3", false}, {"\x7F", true}, {"\xC3\xA9", true}};
  const std::vector<std::string> names = {"t"};
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t p = 0; p < len; ++p) {
      for (const Insert& in : inserts) {
        if (p + in.bytes.size() > len) continue;
        std::string text(len, 'q');
        text.replace(p, in.bytes.size(), in.bytes);
        // The text alone, and as the last value of a row.
        std::vector<uint8_t> value = {kTagString, static_cast<uint8_t>(len), 0, 0, 0};
        value.insert(value.end(), text.begin(), text.end());
        Document doc;
        doc.insert("t", Value::from_string(std::string(len, 'q')));
        std::vector<uint8_t> row = Value::encode_document(doc);
        std::copy(text.begin(), text.end(), row.end() - static_cast<std::ptrdiff_t>(len));
        const std::string label = std::to_string(len) + " at " + std::to_string(p);
        auto decoded = Value::decode(value);
        std::vector<Value> got(1);
        auto scanned = scan_fields_row(row, names, got);
        ASSERT_EQ(decoded.has_value(), in.valid) << label;
        ASSERT_EQ(scanned.has_value(), in.valid) << label;
        if (in.valid) {
          EXPECT_EQ(*decoded->get_string(), text) << label;
          EXPECT_EQ(*got[0].get_string(), text) << label;
        } else {
          EXPECT_EQ(decoded.error().detail(), kInvalidUtf8Error) << label;
          EXPECT_EQ(scanned.error().detail(), kInvalidUtf8Error) << label;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kvoril_types::codec
