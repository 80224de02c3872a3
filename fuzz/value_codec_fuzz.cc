// The value codec on untrusted bytes (stored rows, protocol frames, internode messages): whole
// and cursor decodes, skipping, projected decodes, field scans and key transcoding must agree
// with one another, and a decoded value must encode to bytes that decode to the same value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "kvoril_types/codec.h"
#include "kvoril_types/json.h"
#include "kvoril_types/key.h"
#include "kvoril_types/row_scan.h"
#include "kvoril_types/value.h"

namespace {

using kvoril_fuzz::hex;
using kvoril_types::codec::Cursor;
using kvoril_types::codec::FieldSet;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
using kvoril_types::value::ValueType;

bool is_reserved(const std::string& name) {
  return !name.empty() && static_cast<std::uint8_t>(name[0]) == 0x01;
}

// The fields of `doc` a projected decode keeps: the wanted ones and every reserved one.
Document filtered(const Document& doc, const FieldSet& wanted) {
  std::vector<Document::Field> kept;
  for (const auto& [name, value] : doc) {
    if (wanted.contains(name) || is_reserved(name)) kept.emplace_back(name, value);
  }
  return Document::from_fields(std::move(kept));
}

void check_document_readers(std::span<const std::uint8_t> input, const Document& doc) {
  std::vector<std::string> names;
  for (const auto& field : doc) names.push_back(field.first);
  bool has_reserved = false;
  for (const auto& name : names) has_reserved = has_reserved || is_reserved(name);

  // A few wanted names (compared in turn) and many (looked up by hash), each with names the
  // document lacks.
  std::vector<std::string> few, many;
  for (std::size_t i = 0; i < names.size(); i += 2) {
    if (few.size() < 3) few.push_back(names[i]);
  }
  few.push_back("\x7f-absent");
  many = names;
  for (int i = 0; many.size() <= FieldSet::kLinearLimit; ++i) many.push_back("absent-" + std::to_string(i));
  for (const auto* wanted_names : {&few, &many}) {
    FieldSet wanted(*wanted_names);
    auto projected = Value::decode_document_projected(input, wanted);
    FUZZ_CHECK(projected.has_value(), "projection failed on a decodable document: " +
                                          projected.error().to_string() + " input " + hex(input));
    FUZZ_CHECK(Value::encode_document(*projected) == Value::encode_document(filtered(doc, wanted)),
               "projection differs from the filtered full decode, input " + hex(input));
  }

  std::vector<std::string> scan_names(names.begin(),
                                      names.begin() + std::min<std::size_t>(names.size(), 12));
  scan_names.push_back("\x7f-absent");
  std::vector<std::optional<Value>> slots;
  auto scanned = Value::scan_fields_into(input, scan_names, slots);
  FUZZ_CHECK(scanned.has_value(), "field scan failed on a decodable document, input " + hex(input));
  FUZZ_CHECK(*scanned == has_reserved, "field scan reserved flag wrong, input " + hex(input));
  FUZZ_CHECK(slots.size() == scan_names.size(), "field scan slot count");
  for (std::size_t i = 0; i < scan_names.size(); ++i) {
    const Value* want = doc.get(scan_names[i]);
    FUZZ_CHECK(slots[i].has_value() == (want != nullptr), "field scan presence, input " + hex(input));
    if (want != nullptr) {
      FUZZ_CHECK(slots[i]->encode() == want->encode(), "field scan value, input " + hex(input));
    }
  }

  // Reserved names sort first, so the canonical encoding answers from its leading fields.
  std::vector<std::uint8_t> canonical = Value::encode_document(doc);
  auto reserved = Value::doc_has_reserved(canonical);
  FUZZ_CHECK(reserved.has_value() && *reserved == has_reserved,
             "doc_has_reserved wrong on canonical bytes " + hex(canonical));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);

  Cursor at_value(input);
  auto first = kvoril_types::codec::decode_value(at_value);
  Cursor at_skip(input);
  auto skipped = kvoril_types::codec::skip_value(at_skip);
  std::vector<std::uint8_t> key;
  auto transcoded = kvoril_types::value::transcode_key_value(input, key);
  auto whole = Value::decode(input);

  if (whole) {
    FUZZ_CHECK(first.has_value() && at_value.pos() == size,
               "whole decode succeeded where the cursor decode did not, input " + hex(input));
  }
  // A scan straight into a result row agrees with the scan into slots: outcome and values.
  {
    static const std::vector<std::string> names = {"a", "id", ""};
    std::vector<std::optional<Value>> slots;
    std::vector<Value> row(names.size());
    auto into = Value::scan_fields_into(input, names, slots);
    auto direct = kvoril_types::codec::scan_fields_row(input, names, row);
    FUZZ_CHECK(into.has_value() == direct.has_value(),
               "row scan outcome differs, input " + hex(input));
    if (into) {
      FUZZ_CHECK(*into == *direct, "row scan reserved flag differs, input " + hex(input));
      for (std::size_t i = 0; i < names.size(); ++i) {
        FUZZ_CHECK(row[i].total_cmp(slots[i] ? *slots[i] : Value()) == 0,
                   "row scan value differs, input " + hex(input));
      }
    }
    // Locating fixed-size fields fails exactly where the scan fails, and where it decides a row
    // it finds every field the scan fills, with the same value; other rows go to the scan.
    using kvoril_types::codec::FieldSpots;
    std::vector<std::size_t> at(names.size());
    auto located = kvoril_types::codec::locate_fixed_fields(input, names, at);
    if (!located) {
      FUZZ_CHECK(!into && into.error() == located.error(),
                 "field location fails where the scan does not, input " + hex(input));
    } else if (*located == FieldSpots::kFixed) {
      FUZZ_CHECK(into && !*into,
                 "field location decides a row the scan fails or flags, input " + hex(input));
      for (std::size_t i = 0; i < names.size(); ++i) {
        const bool found = at[i] != kvoril_types::codec::kFieldAbsent;
        FUZZ_CHECK(found == slots[i].has_value(), "field location presence, input " + hex(input));
        if (found) {
          FUZZ_CHECK(kvoril_types::codec::fixed_value_at(input, at[i]).total_cmp(*slots[i]) == 0,
                     "located field value differs, input " + hex(input));
        }
      }
    }
  }

  // A layout memo answers as the walk does: one carried over from the inputs before this one,
  // and a fresh one asked twice, so that the second answer comes from what the first learnt.
  {
    static const std::vector<std::string> names = {"a", "id", ""};
    using kvoril_types::codec::locate_fixed_fields;
    std::vector<std::size_t> walked(names.size());
    auto plain = locate_fixed_fields(input, names, walked);
    static kvoril_types::codec::FixedLayout carried;
    kvoril_types::codec::FixedLayout fresh;
    for (auto* layout : {&carried, &fresh, &fresh}) {
      std::vector<std::size_t> at(names.size());
      auto memo = locate_fixed_fields(input, names, at, *layout);
      FUZZ_CHECK(memo.has_value() == plain.has_value(),
                 "layout memo outcome differs, input " + hex(input));
      if (!plain) {
        FUZZ_CHECK(memo.error() == plain.error(), "layout memo error differs, input " + hex(input));
      } else {
        FUZZ_CHECK(*memo == *plain, "layout memo decision differs, input " + hex(input));
        if (*plain == kvoril_types::codec::FieldSpots::kFixed) {
          FUZZ_CHECK(at == walked, "layout memo places differ, input " + hex(input));
        }
      }
    }
    // The learnt places handed out as they are, as a scan reads them.
    for (auto* layout : {&carried, &fresh}) {
      if (const std::size_t* at = layout->spots_if_matches(input, names)) {
        FUZZ_CHECK(plain && *plain == kvoril_types::codec::FieldSpots::kFixed,
                   "learnt places given for a row the walk does not fix, input " + hex(input));
        FUZZ_CHECK(std::vector<std::size_t>(at, at + names.size()) == walked,
                   "learnt places differ, input " + hex(input));
      }
    }
  }

  if (!first) return 0;
  const Value& v = *first;

  FUZZ_CHECK(skipped.has_value(), "skip failed on a decodable value, input " + hex(input));
  FUZZ_CHECK(at_skip.pos() == at_value.pos(),
             "skip and decode end at different offsets, input " + hex(input));
  FUZZ_CHECK(transcoded.has_value(), "key transcoding failed on a decodable value, input " + hex(input));
  FUZZ_CHECK(key == v.encode_key(), "transcoded key differs from the value's key, input " + hex(input));

  std::vector<std::uint8_t> encoded = v.encode();
  FUZZ_CHECK(encoded.size() == kvoril_types::codec::encoded_size(v), "encoded_size wrong");
  auto again = Value::decode(encoded);
  FUZZ_CHECK(again.has_value(), "re-encoding does not decode: " + hex(encoded));
  FUZZ_CHECK(again->encode() == encoded, "decode -> encode -> decode changed the value: " + hex(encoded));
  FUZZ_CHECK(v.total_cmp(*again) == 0, "a value and its copy are not equal in the total order");

  if (v.is(ValueType::Array)) {
    for (std::size_t n = 1; n <= v.as_array().size() && n <= 4; ++n) {
      auto prefix = kvoril_types::value::encoded_array_prefix(key, n);
      if (prefix) {
        FUZZ_CHECK(prefix->size() <= key.size() &&
                       std::equal(prefix->begin(), prefix->end(), key.begin()),
                   "array key prefix is not a prefix of the key " + hex(key));
      }
    }
  }

  // The display forms never fail.
  (void)v.debug_string();
  (void)v.to_string();
  (void)base::json::to_string_compact(v);

  if (whole && whole->is(ValueType::Document)) check_document_readers(input, whole->as_document());
  return 0;
}
