/*
 * Builds the byte keys that rows and their index entries are stored under, and the names of the
 * side tables that go with them. A primary key is encoded first from checked column values; entry
 * keys then join its bytes with the value tuples read from a document. global_entry_delta runs
 * that path for the old and the new document and compares the results. No state is kept between
 * calls: equal inputs have to give equal bytes, because a removal finds an entry by rebuilding its
 * key. Changing a layout therefore cuts off entries already stored.
 */
#include "kvoril_engine/exec/write/row_keys.h"

#include <array>
#include <cmath>
#include <set>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/eval/eval_convert.h"

namespace kvoril_engine::exec {
namespace {

// names::qualify(db, prefix + base), built in one allocation: every write asks for a name.
std::string side_name(std::string_view prefix, std::string_view owner) {
  // The prefix goes between the database and the base name, so a side table stays in the database
  // of its owner. In the default database the name carries no qualifier.
  auto [db, base] = names::split(owner);
  const bool bare = db == names::kDefaultDatabase;
  std::string out;
  out.reserve((bare ? 0 : db.size() + 1) + prefix.size() + base.size());
  if (!bare) {
    out.append(db);
    out.push_back(names::kSeparator);
  }
  out.append(prefix);
  out.append(base);
  return out;
}

// Significant decimal digits of |m| once trailing zeros are removed.
int significant_digits(__int128 m) {
  // Negating the lowest __int128 would overflow, so one is added before the negation and again
  // afterwards in unsigned arithmetic.
  unsigned __int128 u =
      m < 0 ? static_cast<unsigned __int128>(-(m + 1)) + 1 : static_cast<unsigned __int128>(m);
  while (u != 0 && u % 10 == 0) u /= 10;
  // Zero has no digits here; 1200 has been cut to 12 and counts two.
  int digits = 0;
  while (u != 0) {
    u /= 10;
    ++digits;
  }
  return digits;
}

// Moves bit i of the low 32 bits to bit 2i, leaving the odd bits free for a second number: 3
// (binary 11) becomes 5 (binary 101). Higher input bits would mix into the result, so x must fit
// in 32 bits, as the values from quantise do.
std::uint64_t spread(std::uint64_t x) {
  x = (x | x << 16) & 0x0000FFFF0000FFFFULL;
  x = (x | x << 8) & 0x00FF00FF00FF00FFULL;
  x = (x | x << 4) & 0x0F0F0F0F0F0F0F0FULL;
  x = (x | x << 2) & 0x3333333333333333ULL;
  x = (x | x << 1) & 0x5555555555555555ULL;
  return x;
}

// Maps 0 to 1 onto the whole 32-bit range: 0.5 gives 2147483647.5, rounded to 2147483648. NaN and
// negatives become 0 and larger values the maximum, so the final cast stays in range, outside of
// which it would be undefined.
std::uint32_t quantise(double f) {
  if (std::isnan(f)) return 0;
  if (f < 0) f = 0;
  if (f > 1.0) return 0xFFFFFFFFu;
  double q = std::round(f * 4294967295.0);  // half away from zero
  if (q <= 0) return 0;
  if (q >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(q);
}

// The values come first and the primary key, if given, follows as a single bytes element, so
// entries with equal values share a prefix.
Bytes array_key(const Tuple& values, const Bytes* pk) {
  Bytes out;
  out.push_back(0x09);
  for (const auto& v : values) v.encode_into(out);
  if (pk != nullptr) Value::from_bytes(*pk).encode_into(out);
  out.push_back(0x00);
  return out;
}

}  // namespace

std::string gidx_table(std::string_view index) { return side_name(kGidxPrefix, index); }
std::string uniq_table(std::string_view index) { return side_name(kUniqPrefix, index); }
std::string toast_table(std::string_view table) { return side_name(kToastPrefix, table); }

std::string txnlog_table(std::string_view database) {
  return names::qualify(database, kTxnlogName);
}

bool is_toast_table(std::string_view stored) {
  return names::split(stored).second.starts_with(kToastPrefix);
}

// Arrays and documents are checked down to their innermost decimals, and an error names the outer
// column. A mantissa of 150 at scale 2 counts two digits and passes; 12345678901234567 counts 17
// and is refused. Zero passes at any scale.
std::expected<void, EngineError> check_key_value(std::string_view column, const Value& value) {
  if (const auto* d = value.get_decimal()) {
    // The key holds a decimal as binary64 m / 10^scale. With 10^scale exact (scale <= 22) and at
    // most 15 significant digits, two different numbers always round to different binary64s.
    if (d->mantissa != 0 && (d->scale > 22 || significant_digits(d->mantissa) > 15)) {
      return std::unexpected(EngineError::constraint(
          "key column " + error::quote_name(column) + " cannot hold the decimal " + d->to_string() +
          ": a key keeps at most 15 significant digits and scale 22"));
    }
  } else if (const auto* a = value.get_array()) {
    for (const auto& e : *a) KV_TRY(check_key_value(column, e));
  } else if (const auto* doc = value.get_document()) {
    for (const auto& [name, v] : *doc) KV_TRY(check_key_value(column, v));
  }
  return {};
}

// `values` runs parallel to `columns` and must be at least as long. On an error `out` keeps the
// bytes appended so far, so the caller has to discard them.
std::expected<void, EngineError> append_primary_key(const std::vector<std::string>& columns,
                                                    std::span<const Value* const> values,
                                                    Bytes& out) {
  out.push_back(0x09);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Value* v = values[i];
    if (v == nullptr || v->is_null()) {
      return std::unexpected(EngineError::constraint(
          "primary key column " + error::quote_name(columns[i]) + " must not be null or missing"));
    }
    KV_TRY(check_key_value(columns[i], *v));
    v->encode_into(out);
  }
  out.push_back(0x00);
  return {};
}

std::expected<Bytes, EngineError> primary_key_bytes(const std::vector<std::string>& columns,
                                                    std::span<const Value* const> values) {
  Bytes out;
  // Room for a few scalar columns, so that a row's key is one allocation.
  out.reserve(16 * columns.size() + 2);
  KV_TRY(append_primary_key(columns, values, out));
  return out;
}

std::expected<Bytes, EngineError> primary_key_bytes(const std::vector<std::string>& columns,
                                                    const Document& doc) {
  // Key columns are few: their values fit on the stack for the usual keys.
  constexpr std::size_t kInline = 4;
  std::array<const Value*, kInline> inline_values;
  std::vector<const Value*> many;
  std::span<const Value*> values;
  if (columns.size() <= kInline) {
    // The array is not initialised; the span covers just the slots that the loop below fills.
    values = std::span<const Value*>(inline_values.data(), columns.size());
  } else {
    many.resize(columns.size());
    values = many;
  }
  // The pointers refer into `doc`, so no value is copied. A missing column gives a null pointer,
  // which append_primary_key reports.
  for (std::size_t i = 0; i < columns.size(); ++i) values[i] = doc.get(columns[i]);
  return primary_key_bytes(columns, std::span<const Value* const>(values));
}

// A path not found still takes its place as a default Value, which keeps the tuple aligned with
// `paths`.
Tuple index_values(const Document& doc, const std::vector<std::string>& paths) {
  Tuple out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    const Value* v = doc.get_path(p);
    out.push_back(v ? *v : Value());
  }
  return out;
}

std::vector<std::string> index_key_names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (std::string p : paths) {
    while (p.ends_with("[]")) p.resize(p.size() - 2);
    out.push_back(std::move(p));
  }
  return out;
}

// The first path ending in "[]" fans out into one tuple per element. For paths a and tags[], a
// document with a = 1 and tags = [x, y] gives (1, x) and (1, y). An empty array gives no tuples; a
// value that is not an array gives one tuple holding it unchanged.
std::vector<Tuple> index_value_tuples(const Document& doc, const std::vector<std::string>& paths) {
  std::optional<std::size_t> multi;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].size() >= 2 && paths[i].ends_with("[]")) {
      multi = i;
      break;
    }
  }
  if (!multi) return {index_values(doc, paths)};
  // The suffix is stripped from every path, so a second "[]" path contributes its array as one
  // value.
  Tuple values = index_values(doc, index_key_names(paths));
  const auto* arr = values[*multi].get_array();
  if (arr == nullptr) return {values};
  std::vector<Tuple> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    Tuple t = values;
    t[*multi] = e;
    out.push_back(std::move(t));
  }
  return out;
}

Bytes index_entry_key(const Tuple& tuple, const Bytes& pk) { return array_key(tuple, &pk); }

// Leaves the primary key out, so two rows with the same values arrive at the same key;
// index_entry_key keeps them apart.
Bytes uniq_entry_key(const Tuple& tuple) { return array_key(tuple, nullptr); }

// Layout: the length of the values in two bytes, high byte first, then the values, then the raw
// primary key. The length tells where the primary key begins. Values of 300 bytes start with 0x01
// 0x2C, and more than 65535 would not fit.
std::expected<Bytes, EngineError> gidx_entry_key(const Tuple& tuple, const Bytes& pk) {
  Bytes prefix = array_key(tuple, nullptr);
  prefix.pop_back();  // the array's end marker
  if (prefix.size() > 0xFFFF) {
    return std::unexpected(EngineError::constraint("global index values take " +
                                                   std::to_string(prefix.size()) +
                                                   " bytes as a key; at most 65535 are possible"));
  }
  Bytes out;
  out.reserve(2 + prefix.size() + pk.size());
  out.push_back(static_cast<std::uint8_t>(prefix.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(prefix.size()));
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), pk.begin(), pk.end());
  return out;
}

// Interleaves both coordinates, longitude in the higher bit of each pair, so points sharing
// leading bits lie in the same cell. Latitude 0 and longitude 0 both quantise to 0x80000000 and
// give 0xC000000000000000. Coordinates out of range are clamped to the edge.
std::uint64_t geo_cell_code(double lat, double lon) {
  std::uint64_t qa = quantise((lat + 90.0) / 180.0);
  std::uint64_t qb = quantise((lon + 180.0) / 360.0);
  return spread(qb) << 1 | spread(qa);
}

std::optional<Bytes> geo_entry_key(const Document& doc, std::string_view path, const Bytes& pk) {
  const Value* v = doc.get_path(path);
  if (v == nullptr) return std::nullopt;
  auto point = eval::read_point(*v);
  if (!point) return std::nullopt;
  std::uint64_t code = geo_cell_code(point->first, point->second);
  Bytes out;
  out.reserve(8 + pk.size());
  // High byte first, so that keys sort bytewise in the order of the cell codes.
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(code >> shift));
  out.insert(out.end(), pk.begin(), pk.end());
  return out;
}

// The field length between the two parts is four bytes, low byte first, unlike the other keys
// here: a name of 5 bytes is preceded by 05 00 00 00.
Bytes toast_blob_key(const Bytes& pk, std::string_view field) {
  Bytes out;
  out.reserve(pk.size() + 4 + field.size());
  out.insert(out.end(), pk.begin(), pk.end());
  auto n = static_cast<std::uint32_t>(field.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), field.begin(), field.end());
  return out;
}

// A null document stands for no row: an insert yields only additions and a deletion only removals.
// The sets fold repeated array elements into one entry. Going from tags [a, b, b] to [b, c]
// removes the key for a, adds the one for c and leaves b alone.
std::expected<EntryDelta, EngineError> global_entry_delta(const std::vector<std::string>& paths,
                                                          const Bytes& pk, const Document* old_doc,
                                                          const Document* new_doc) {
  auto keys_of = [&](const Document* doc) -> std::expected<std::set<Bytes>, EngineError> {
    std::set<Bytes> out;
    if (doc == nullptr) return out;
    for (const auto& t : index_value_tuples(*doc, paths)) out.insert(KV_TRY(gidx_entry_key(t, pk)));
    return out;
  };
  std::set<Bytes> olds = KV_TRY(keys_of(old_doc));
  std::set<Bytes> news = KV_TRY(keys_of(new_doc));
  EntryDelta d;
  for (const auto& k : olds)
    if (!news.contains(k)) d.remove.push_back(k);
  for (const auto& k : news)
    if (!olds.contains(k)) d.add.push_back(k);
  return d;
}

std::string format_values(const Tuple& tuple) {
  if (tuple.size() == 1) return tuple[0].to_string();
  std::string out = "(";
  for (std::size_t i = 0; i < tuple.size(); ++i) {
    if (i) out += ", ";
    out += tuple[i].to_string();
  }
  return out + ")";
}

// Creates the documents missing along a dotted path. A value in the way that is not a document is
// replaced and lost: setting a.b on {a: 1} gives {a: {b: value}}.
void set_path(Document& doc, std::string_view path, Value value) {
  Document* cur = &doc;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) break;
    std::string seg(path.substr(start, dot - start));
    Value& slot = cur->get_or_insert(seg);
    if (!slot.get_document()) slot = Value::from_document(Document());
    cur = slot.get_document();
    start = dot + 1;
  }
  cur->insert(std::string(path.substr(start)), std::move(value));
}

}  // namespace kvoril_engine::exec
