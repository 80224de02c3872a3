/*
 * Turns a whole catalog into JSON text and back. to_json_text runs the encode_json overloads over
 * one Writer and refuses the result if is_valid_utf8 rejects it. from_json_text hands the text to
 * the JSON library, which fills a Catalog through the decode_json overloads and ends at the first
 * error. A record's decoder and encoder have to agree on member names, and the order of a
 * decoder's fields also fixes the array form. The helpers for pairs and stamps serve several of
 * the records.
 */
#include "kvoril_engine/catalog/catalog_json.h"

#include <array>

#include "base/json.h"
#include "base/result.h"

namespace kvoril_engine::catalog {

namespace json = base::json;
using json::field;
using json::field_or_default;
using json::field_with;
using json::Reader;
using json::Status;
using json::Writer;
using Presence = json::Field::Presence;

namespace {

// ---- Pairs: JSON arrays of exactly two elements --------------------------------------------

constexpr std::string_view kPairExpected = "a tuple of size 2";

// Decodes one element per callback and lets count pick the half it goes to. A third element is
// refused as soon as it is reached, a missing one only after the array has closed. On an error out
// may already have a new first half, so callers pass a fresh local pair.
template <class A, class B>
Status read_pair(Reader& r, std::pair<A, B>& out) {
  std::size_t count = 0;
  KV_TRY(r.read_seq(kPairExpected, [&](Reader& er) -> Status {
    switch (count++) {
      case 0:
        return json::decode(er, out.first);
      case 1:
        return json::decode(er, out.second);
      default: {
        // The reader stands on the extra element; the fault is placed on it, as for any
        // trailing element of a fixed-size array.
        json::Position at = er.position();
        // The reader's column is that of the byte before the element, so one more is where the
        // element begins: in [["a","b", "c"]] inside the test's document the blank is column 61
        // and the error says 62.
        at.column += 1;
        return std::unexpected(json::Error::syntax(json::ErrorCode::kTrailingCharacters, at));
      }
    }
  }));
  // The closing bracket has just been consumed, so the error names the bracket's column. count is
  // then 0 or 1, and [1] reports invalid length 1.
  if (count < 2) {
    return std::unexpected(json::Error::invalid_length(count, kPairExpected).at(r.position()));
  }
  return {};
}

// Replaces whatever out held; order and duplicates of the array are kept. If a pair fails, the
// pairs before it stay in out and the error ends the read.
template <class A, class B>
Status read_pair_list(Reader& r, std::vector<std::pair<A, B>>& out) {
  out.clear();
  return r.read_seq("a sequence", [&](Reader& er) -> Status {
    std::pair<A, B> item{};
    KV_TRY(read_pair(er, item));
    out.push_back(std::move(item));
    return {};
  });
}

// Writes the form read_pair_list reads, so one pair start, now becomes [["start","now"]] and an
// empty list becomes []. Each half is encoded by its own type, which is how an empty optional
// turns into null.
template <class A, class B>
void write_pair_list(Writer& w, const std::vector<std::pair<A, B>>& list) {
  w.begin_array();
  for (const auto& [a, b] : list) {
    w.begin_array();
    json::encode(w, a);
    json::encode(w, b);
    w.end_array();
  }
  w.end_array();
}

// A field holding a list of pairs.
template <class A, class B>
auto pair_list(std::vector<std::pair<A, B>>& out) {
  // The closure refers to out without owning it, so it may only run while the record being decoded
  // is alive. The decoders below keep it in a local and use it within the same call.
  return [&out](Reader& r) -> Status { return read_pair_list(r, out); };
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------------
// Each decode_json lists the fields in declaration order, which is also the order of the array
// form; each encode_json writes every field in that order.

namespace {

// A stamp is the pair [physical, logical].
Status read_stamp(Reader& r, std::optional<kvoril_storage::Hlc>& out) {
  if (KV_TRY(r.take_null())) {
    out.reset();
    return {};
  }
  // The element types set the ranges: physical is 64 bits and logical 32, both unsigned, so
  // [1,4294967296] is refused instead of being cut to 0.
  std::pair<std::uint64_t, std::uint32_t> pair{};
  KV_TRY(read_pair(r, pair));
  out = kvoril_storage::Hlc{pair.first, pair.second};
  return {};
}

// Counterpart of read_stamp. A plain Hlc can be passed as well, since it converts to an optional
// that holds a value.
void write_stamp(Writer& w, const std::optional<kvoril_storage::Hlc>& stamp) {
  if (!stamp) {
    w.null();
    return;
  }
  w.begin_array();
  w.unsigned_integer(stamp->physical);
  w.unsigned_integer(stamp->logical);
  w.end_array();
}

// An incarnation is the pair [physical, logical]; absent or null reads as (0, 0).
Status read_incarnation(Reader& r, kvoril_storage::Hlc& out) {
  // The optional is there to let null through; after value_or the caller can no longer tell null
  // from [0,0].
  std::optional<kvoril_storage::Hlc> stamp;
  KV_TRY(read_stamp(r, stamp));
  out = stamp.value_or(kvoril_storage::Hlc{});
  return {};
}

}  // namespace

Status decode_json(Reader& r, PrevPlacement& p) {
  return r.read_struct("PrevPlacement", {field_or_default("replication", p.replication),
                                         field_or_default("pinned_nodes", p.pinned_nodes)});
}

void encode_json(Writer& w, const PrevPlacement& p) {
  w.begin_object();
  w.member("replication", p.replication);
  w.member("pinned_nodes", p.pinned_nodes);
  w.end_object();
}

// Only primary_key is required, so [["id"]] is a complete table. A field's place in this list is
// its index in the array form: incarnation is the tenth element, and a field inserted before it
// would shift the elements of stored arrays. A default covers absence, not null, so a null witness
// is refused.
Status decode_json(Reader& r, TableDef& t) {
  auto incarnation = [&t](Reader& er) { return read_incarnation(er, t.incarnation); };
  return r.read_struct("TableDef", {
                                       field("primary_key", t.primary_key),
                                       field_or_default("ttl_ms", t.ttl_ms),
                                       field_or_default("memory", t.memory),
                                       field_or_default("replication", t.replication),
                                       field_or_default("pinned_nodes", t.pinned_nodes),
                                       field_or_default("witness", t.witness),
                                       field_or_default("toast_threshold", t.toast_threshold),
                                       field_or_default("distribute_by", t.distribute_by),
                                       field_or_default("prev_placement", t.prev_placement),
                                       field_with("incarnation", incarnation, Presence::kDefault),
                                   });
}

// Writes the object form only; arrays are just for reading. The names must match those in
// decode_json, because unknown members are skipped there: a differing name would lose a defaulted
// value on the next load without an error.
void encode_json(Writer& w, const TableDef& t) {
  w.begin_object();
  w.member("primary_key", t.primary_key);
  w.member("ttl_ms", t.ttl_ms);
  w.member("memory", t.memory);
  w.member("replication", t.replication);
  w.member("pinned_nodes", t.pinned_nodes);
  w.member("witness", t.witness);
  w.member("toast_threshold", t.toast_threshold);
  w.member("distribute_by", t.distribute_by);
  w.member("prev_placement", t.prev_placement);
  // Left out while (0, 0), so that tables made before it existed keep their bytes.
  if (t.incarnation != kvoril_storage::Hlc{}) {
    w.key("incarnation");
    write_stamp(w, t.incarnation);
  }
  w.end_object();
}

Status decode_json(Reader& r, RollupDef& d) {
  return r.read_struct("RollupDef", {field("name", d.name), field("bucket_ms", d.bucket_ms),
                                     field_or_default("from_ms", d.from_ms)});
}

void encode_json(Writer& w, const RollupDef& d) {
  w.begin_object();
  w.member("name", d.name);
  w.member("bucket_ms", d.bucket_ms);
  // The key appears only when a value is set. A record without it reads back with from_ms empty,
  // so the round trip still gives an equal value.
  if (d.from_ms) w.member("from_ms", *d.from_ms);
  w.end_object();
}

// retention_ms is an optional read with plain field, which treats the two forms differently: an
// object may omit it, but an array must reach it, if only with null. So [["host"]] fails with
// length 1 while [["host"],null] reads.
Status decode_json(Reader& r, TsTableDef& t) {
  return r.read_struct("TsTableDef", {
                                         field("series_key", t.series_key),
                                         field("retention_ms", t.retention_ms),
                                         field_or_default("ooo_window_ms", t.ooo_window_ms),
                                         field_or_default("rollups", t.rollups),
                                         field_or_default("rollup_of", t.rollup_of),
                                     });
}

void encode_json(Writer& w, const TsTableDef& t) {
  w.begin_object();
  w.member("series_key", t.series_key);
  w.member("retention_ms", t.retention_ms);
  w.member("ooo_window_ms", t.ooo_window_ms);
  w.member("rollups", t.rollups);
  w.member("rollup_of", t.rollup_of);
  w.end_object();
}

Status decode_json(Reader& r, IndexDef& i) {
  return r.read_struct("IndexDef", {
                                       field("table", i.table),
                                       field("paths", i.paths),
                                       field_or_default("building", i.building),
                                       field_or_default("global", i.global),
                                       field_or_default("unique", i.unique),
                                   });
}

void encode_json(Writer& w, const IndexDef& i) {
  w.begin_object();
  w.member("table", i.table);
  w.member("paths", i.paths);
  w.member("building", i.building);
  w.member("global", i.global);
  w.member("unique", i.unique);
  w.end_object();
}

Status decode_json(Reader& r, GeoIndexDef& g) {
  return r.read_struct("GeoIndexDef", {
                                          field("table", g.table),
                                          field("path", g.path),
                                          field_or_default("building", g.building),
                                      });
}

void encode_json(Writer& w, const GeoIndexDef& g) {
  w.begin_object();
  w.member("table", g.table);
  w.member("path", g.path);
  w.member("building", g.building);
  w.end_object();
}

// dim is the last field without a default, so the shortest array has four elements. The metric's
// spelling and a dim of 0 are not checked here.
Status decode_json(Reader& r, VectorIndexDef& v) {
  return r.read_struct("VectorIndexDef", {
                                             field("table", v.table),
                                             field("path", v.path),
                                             field("metric", v.metric),
                                             field("dim", v.dim),
                                             field_or_default("ef_search", v.ef_search),
                                             field_or_default("embed", v.embed),
                                             field_or_default("quantized", v.quantized),
                                         });
}

void encode_json(Writer& w, const VectorIndexDef& v) {
  w.begin_object();
  w.member("table", v.table);
  w.member("path", v.path);
  w.member("metric", v.metric);
  w.member("dim", v.dim);
  w.member("ef_search", v.ef_search);
  w.member("embed", v.embed);
  w.member("quantized", v.quantized);
  w.end_object();
}

// analyzer and refresh_ms follow the defaulted options and must be present in an array. With two
// elements the read fails at index 3, the first position that needs a value, and the message says
// length 3.
Status decode_json(Reader& r, SearchIndexDefWire& s) {
  auto options = pair_list(s.options);
  return r.read_struct("SearchIndexDefWire", {
                                                 field("table", s.table),
                                                 field("paths", s.paths),
                                                 field_with("options", options, Presence::kDefault),
                                                 field("analyzer", s.analyzer),
                                                 field("refresh_ms", s.refresh_ms),
                                                 field_or_default("analysis", s.analysis),
                                             });
}

// Every stored record passes through the wire form and its conversion.
Status decode_json(Reader& r, SearchIndexDef& s) {
  // Decoding goes into a local, so s is untouched if it fails. The conversion then appends the
  // separate analyzer and refresh_ms to the option list: options [["analyzer","x"]] with analyzer
  // "english" and refresh_ms 0 become three options, the added two last.
  SearchIndexDefWire wire;
  KV_TRY(decode_json(r, wire));
  s = SearchIndexDef::from(std::move(wire));
  return {};
}

// analyzer and refresh_ms get no member of their own, since the conversion on reading has put them
// in options. Writing them here as well would append them again on each load.
void encode_json(Writer& w, const SearchIndexDef& s) {
  w.begin_object();
  w.member("table", s.table);
  w.member("paths", s.paths);
  w.key("options");
  write_pair_list(w, s.options);
  w.member("analysis", s.analysis);
  w.end_object();
}

// Without a presence argument options is required, unlike in a search index. start_hlc is
// kOptional: an object may leave it out and gets an empty stamp, but an array of four elements is
// refused with length 4. pre_image may be missing in both forms.
Status decode_json(Reader& r, StreamDef& s) {
  auto options = pair_list(s.options);
  auto start_hlc = [&s](Reader& er) { return read_stamp(er, s.start_hlc); };
  return r.read_struct("StreamDef", {
                                        field("table", s.table),
                                        field("predicate", s.predicate),
                                        field_with("options", options),
                                        field("retention_ms", s.retention_ms),
                                        field_with("start_hlc", start_hlc, Presence::kOptional),
                                        field_or_default("pre_image", s.pre_image),
                                    });
}

void encode_json(Writer& w, const StreamDef& s) {
  w.begin_object();
  w.member("table", s.table);
  w.member("predicate", s.predicate);
  w.key("options");
  write_pair_list(w, s.options);
  w.member("retention_ms", s.retention_ms);
  w.key("start_hlc");
  write_stamp(w, s.start_hlc);
  w.member("pre_image", s.pre_image);
  w.end_object();
}

Status decode_json(Reader& r, ProcDef& p) {
  auto params = pair_list(p.params);
  auto footprint = pair_list(p.footprint);
  return r.read_struct("ProcDef", {
                                      field_with("params", params),
                                      field("body", p.body),
                                      field_with("footprint", footprint),
                                      field_or_default("calls", p.calls),
                                      field_or_default("definer", p.definer),
                                      field_or_default("created_ms", p.created_ms),
                                  });
}

void encode_json(Writer& w, const ProcDef& p) {
  w.begin_object();
  w.key("params");
  write_pair_list(w, p.params);
  w.member("body", p.body);
  w.key("footprint");
  write_pair_list(w, p.footprint);
  w.member("calls", p.calls);
  w.member("definer", p.definer);
  w.member("created_ms", p.created_ms);
  w.end_object();
}

// options is the twelfth element and the last one without a default, so eleven elements fail with
// length 11 and twelve are enough. Defaulted fields in the middle, such as catchup, still take up
// their place in an array.
Status decode_json(Reader& r, JobDef& j) {
  auto options = pair_list(j.options);
  return r.read_struct("JobDef",
                       {
                           field("schedule_kind", j.schedule_kind),
                           field("schedule", j.schedule),
                           field_or_default("timezone_offset_mins", j.timezone_offset_mins),
                           field("stream", j.stream),
                           field("call", j.call),
                           field("procedure", j.procedure),
                           field_or_default("catchup", j.catchup),
                           field("timeout_ms", j.timeout_ms),
                           field("budget_rows", j.budget_rows),
                           field("history_ttl_ms", j.history_ttl_ms),
                           field("result_cap_bytes", j.result_cap_bytes),
                           field_with("options", options),
                           field_or_default("definer", j.definer),
                           field_or_default("created_ms", j.created_ms),
                       });
}

void encode_json(Writer& w, const JobDef& j) {
  w.begin_object();
  w.member("schedule_kind", j.schedule_kind);
  w.member("schedule", j.schedule);
  w.member("timezone_offset_mins", j.timezone_offset_mins);
  w.member("stream", j.stream);
  w.member("call", j.call);
  w.member("procedure", j.procedure);
  w.member("catchup", j.catchup);
  w.member("timeout_ms", j.timeout_ms);
  w.member("budget_rows", j.budget_rows);
  w.member("history_ttl_ms", j.history_ttl_ms);
  w.member("result_cap_bytes", j.result_cap_bytes);
  w.key("options");
  write_pair_list(w, j.options);
  w.member("definer", j.definer);
  w.member("created_ms", j.created_ms);
  w.end_object();
}

// Indexed by the enumerator's value, so Scram has to be 0 and Gssapi 1. Reordering one side alone
// would swap the kinds in stored documents.
constexpr std::array<std::string_view, 2> kAuthKindNames = {"Scram", "Gssapi"};

Status decode_json(Reader& r, AuthKind& k) {
  // A name outside the table ends the decode here, so the cast sees only 0 or 1. Case counts:
  // "scram" is refused.
  std::size_t index = KV_TRY(r.read_unit_variant(kAuthKindNames));
  k = static_cast<AuthKind>(index);
  return {};
}

void encode_json(Writer& w, const AuthKind& k) {
  w.string(kAuthKindNames[static_cast<std::size_t>(k)]);
}

Status decode_json(Reader& r, UserDef& u) {
  return r.read_struct(
      "UserDef", {field("credential", u.credential), field_or_default("auth_kind", u.auth_kind)});
}

void encode_json(Writer& w, const UserDef& u) {
  w.begin_object();
  w.member("credential", u.credential);
  w.member("auth_kind", u.auth_kind);
  w.end_object();
}

// The second half of a grant is an optional string, so ["select",null] is a full pair while
// ["select"] is one element short. Names in inherits are not looked up.
Status decode_json(Reader& r, AuthRoleDef& a) {
  auto grants = pair_list(a.grants);
  return r.read_struct("AuthRoleDef",
                       {field_with("grants", grants), field("inherits", a.inherits)});
}

void encode_json(Writer& w, const AuthRoleDef& a) {
  w.begin_object();
  w.key("grants");
  write_pair_list(w, a.grants);
  w.member("inherits", a.inherits);
  w.end_object();
}

Status decode_json(Reader& r, SchemaVersion& v) {
  return r.read_struct("SchemaVersion", {field("physical", v.physical), field("logical", v.logical),
                                         field("dropped", v.dropped)});
}

void encode_json(Writer& w, const SchemaVersion& v) {
  w.begin_object();
  w.member("physical", v.physical);
  w.member("logical", v.logical);
  w.member("dropped", v.dropped);
  w.end_object();
}

// Only tables and indexes are required. As indexes is the third member, the shortest array is
// [{},{},{}], and [{},{}] fails with length 2. The records inside the maps go through the decoders
// above.
Status decode_json(Reader& r, Catalog& c) {
  return r.read_struct("Catalog", {
                                      field("tables", c.tables),
                                      field_or_default("timeseries", c.timeseries),
                                      field("indexes", c.indexes),
                                      field_or_default("vector_indexes", c.vector_indexes),
                                      field_or_default("search_indexes", c.search_indexes),
                                      field_or_default("streams", c.streams),
                                      field_or_default("procedures", c.procedures),
                                      field_or_default("jobs", c.jobs),
                                      field_or_default("geo_indexes", c.geo_indexes),
                                      field_or_default("databases", c.databases),
                                      field_or_default("users", c.users),
                                      field_or_default("auth_roles", c.auth_roles),
                                      field_or_default("schema_versions", c.schema_versions),
                                  });
}

void encode_json(Writer& w, const Catalog& c) {
  w.begin_object();
  w.member("tables", c.tables);
  w.member("timeseries", c.timeseries);
  w.member("indexes", c.indexes);
  w.member("vector_indexes", c.vector_indexes);
  w.member("search_indexes", c.search_indexes);
  w.member("streams", c.streams);
  w.member("procedures", c.procedures);
  w.member("jobs", c.jobs);
  w.member("geo_indexes", c.geo_indexes);
  w.member("databases", c.databases);
  w.member("users", c.users);
  w.member("auth_roles", c.auth_roles);
  w.member("schema_versions", c.schema_versions);
  w.end_object();
}

// Takes one sequence at a time: the lead byte gives the length and the top bits, and each
// following byte adds six more. E2 82 AC builds up 0x2, 0x82 and 0x20AC, which is in range for
// three bytes. An empty text is valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // The cast matters where char is signed: 0xC3 would be negative there and pass the ASCII test
    // below.
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      // Reached by a continuation byte without a lead, such as 0x80, and by 0xF8 to 0xFF, which
      // start no sequence.
      return false;
    }
    // Must come before the loop, which would otherwise read past the end. For "a" followed by C3,
    // i is 1 and len 2, and 3 exceeds the size 2.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by len; entries 0 and 1 are never
    // used. It catches overlong forms: C0 AF gives 0x2F, below 0x80.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // ED A0 80 gives the surrogate 0xD800 and F4 90 80 80 gives 0x110000; the byte patterns of
    // both are well formed, so only the value shows the fault.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::expected<std::string, std::string> to_json_text(const Catalog& catalog) {
  Writer w(Writer::Style::kPretty);
  encode_json(w, catalog);
  std::string text = w.take();
  // Names and texts are written byte for byte, so the document is valid UTF-8 exactly when every
  // string in the catalog is; one that is not could never be loaded again.
  if (!is_valid_utf8(text))
    return std::unexpected(std::string("a name or text is not valid UTF-8"));
  return text;
}

// The caller gets a whole catalog or the first error as text, never a partly decoded catalog. The
// move avoids copying the maps.
std::expected<Catalog, std::string> from_json_text(std::string_view text) {
  auto catalog = json::from_str<Catalog>(text);
  if (!catalog) return std::unexpected(catalog.error().to_string());
  return std::move(*catalog);
}

}  // namespace kvoril_engine::catalog
