// Value codec, key encoding and total order on a typical 10-field row, against parsing the
// same row written as JSON with nlohmann-json.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvoril_types/codec.h"
#include "kvoril_types/json.h"
#include "kvoril_types/key.h"
#include "kvoril_types/value.h"

namespace {

using kvoril_types::value::Array;
using kvoril_types::value::Document;
using kvoril_types::value::Value;

// Shared input of the row benchmarks, so a change here moves several results at once.
// BM_ScanTwoFields asks for "age" and "email" by name, and BM_TotalCmpRow inserts "tags" again, so
// those names must stay in step with them.
Document sample_row() {
  Document d;
  d.insert("id", Value::from_int(1234567));
  d.insert("name", Value::from_string("alice-0001"));
  d.insert("email", Value::from_string("alice.0001@example.com"));
  d.insert("age", Value::from_int(42));
  // 98.625 is 789/8, exact in binary floating point, so its JSON text stays short too.
  d.insert("score", Value::from_float(98.625));
  d.insert("active", Value::from_bool(true));
  d.insert("created", Value::from_timestamp(1772368496789));
  d.insert("balance", Value::from_decimal(1234567, 2));
  d.insert("tags", Value::from_array({Value::from_string("red"), Value::from_string("green"),
                                      Value::from_string("blue")}));
  d.insert("city", Value::from_string("Ljubljana"));
  return d;
}

// The row is built once before the loop, which leaves building it out of the time.
void BM_EncodeRow(benchmark::State& state) {
  Value row = Value::from_document(sample_row());
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // Emptying the vector keeps its capacity, so later passes reuse the first one's allocation,
    // and out.size() after the loop is the size of one row rather than a running total.
    out.clear();
    row.encode_value(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeRow);

// The decoded result lives inside the loop body, so each pass also pays for destroying it.
void BM_DecodeRow(benchmark::State& state) {
  std::vector<uint8_t> bytes = Value::encode_document(sample_row());
  for (auto _ : state) {
    auto v = Value::decode(bytes);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeRow);

void BM_JsonParseRow(benchmark::State& state) {
  std::string text = Value::from_document(sample_row()).to_json().dump();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  // The rate counts JSON text bytes, while BM_DecodeRow counts encoded bytes; compare the two by
  // time per iteration, not by bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseRow);

void BM_ScanTwoFields(benchmark::State& state) {
  std::vector<uint8_t> bytes = Value::encode_document(sample_row());
  // Asked for in the reverse of the order in which sample_row inserts them.
  std::vector<std::string> names = {"age", "email"};
  // Declared outside the loop so that passes share one vector of slots.
  std::vector<std::optional<Value>> slots;
  for (auto _ : state) {
    auto r = Value::scan_fields_into(bytes, names, slots);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ScanTwoFields);

void BM_EncodePrimaryKey(benchmark::State& state) {
  Value key = Value::from_array({Value::from_int(1234567), Value::from_string("alice-0001")});
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    key.encode_into(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodePrimaryKey);

// Same row as BM_EncodeRow, but through encode_into, the call BM_EncodePrimaryKey times on a
// two-element array, instead of encode_value.
void BM_EncodeRowKey(benchmark::State& state) {
  Value row = Value::from_document(sample_row());
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    row.encode_into(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeRowKey);

void BM_TranscodeKeyField(benchmark::State& state) {
  // The input is encoded once up front; the loop starts from bytes and builds no Value itself.
  std::vector<uint8_t> bytes = Value::from_string("alice.0001@example.com").encode();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    auto r = kvoril_types::value::transcode_key_value(bytes, out);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TranscodeKeyField);

void BM_TotalCmpInt(benchmark::State& state) {
  Value a = Value::from_int(1234567);
  Value b = Value::from_int(1234568);
  for (auto _ : state) benchmark::DoNotOptimize(a.total_cmp(b));
}
BENCHMARK(BM_TotalCmpInt);

// The strings share their first nine characters and differ at the tenth, 1 against 2.
void BM_TotalCmpString(benchmark::State& state) {
  Value a = Value::from_string("alice.0001@example.com");
  Value b = Value::from_string("alice.0002@example.com");
  for (auto _ : state) benchmark::DoNotOptimize(a.total_cmp(b));
}
BENCHMARK(BM_TotalCmpString);

// The leading integers are equal, so the order rests on the strings, which differ in their last
// character.
void BM_TotalCmpKeyArray(benchmark::State& state) {
  Value a = Value::from_array({Value::from_int(1234567), Value::from_string("alice-0001")});
  Value b = Value::from_array({Value::from_int(1234567), Value::from_string("alice-0002")});
  for (auto _ : state) benchmark::DoNotOptimize(a.total_cmp(b));
}
BENCHMARK(BM_TotalCmpKeyArray);

void BM_TotalCmpRow(benchmark::State& state) {
  Value a = Value::from_document(sample_row());
  Document other = sample_row();
  // The other nine fields are equal, so none of them can settle the order. Both arrays start with
  // "red", which leaves three elements against one.
  other.insert("tags", Value::from_array({Value::from_string("red")}));
  Value b = Value::from_document(std::move(other));
  for (auto _ : state) benchmark::DoNotOptimize(a.total_cmp(b));
}
BENCHMARK(BM_TotalCmpRow);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
