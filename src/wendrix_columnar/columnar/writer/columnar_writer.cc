/*
 * Records values row by row into one compact operation log per column and turns the logs into a
 * columnar file at the end. Each record call looks the column up by name in the table of its type
 * family, appends to the log in the shared arena and stores the updated column state back. Text
 * goes through a dictionary, so its log holds insertion ids only. serialize then settles each
 * column's type and cardinality, sorts the columns by key and replays each log into scratch
 * buffers that the index and value writers read. Rows of a column must be recorded in
 * non-decreasing order.
 */
#include "wendrix_columnar/columnar/writer/columnar_writer.h"

#include <algorithm>
#include <cstring>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix_columnar/columnar/writer/column_operation.h"

namespace wendrix_columnar {

using wendrix_common::IoResult;
using wendrix_stacker::ArenaHashMap;
using wendrix_stacker::ArenaResult;
using wendrix_stacker::MemoryArena;

namespace {

constexpr std::uint64_t kU64SignedLimit = 9223372036854775807ull;  // 2^63 - 1

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Unwraps an arena result. A failure ends in base::stop_thread, which is why the record methods
// have no error to return.
template <class T>
T or_stop(ArenaResult<T> r) {
  if (!r) base::stop_thread(r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Correct only while the enum codes rise from full over optional to multivalued, since the larger
// code has to be the index that can also hold the other shape.
Cardinality max_cardinality(Cardinality a, Cardinality b) {
  return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

}  // namespace

bool NumericalTypeTracker::is_type_accepted(NumericalType t) const {
  // A forced type accepts nothing but itself. Otherwise a type is accepted if the values seen so
  // far can be held by it, and F64 takes any of them.
  if (is_forced_) return forced_ == t;
  switch (t) {
    case NumericalType::kI64:
      return is_signed_ok_;
    case NumericalType::kU64:
      return is_unsigned_ok_;
    case NumericalType::kF64:
      return true;
  }
  return false;
}

// Recording only clears flags, so the order of the values does not matter and a type once ruled
// out stays out.
void NumericalTypeTracker::record(const NumericalValue& v) {
  switch (v.kind) {
    case NumericalValue::Kind::kI64:
      if (v.i64 < 0) is_unsigned_ok_ = false;
      break;
    case NumericalValue::Kind::kU64:
      // The limit itself already counts as too large: 2^63 - 2 leaves I64 open, 2^63 - 1 rules it
      // out.
      if (v.u64 >= kU64SignedLimit) is_signed_ok_ = false;
      break;
    case NumericalValue::Kind::kF64:
      is_signed_ok_ = false;
      is_unsigned_ok_ = false;
      break;
  }
}

// Has the effect of recording the smallest and largest value of a whole set. Only the pair that
// matches t is read, and for F64 the bounds do not matter.
void NumericalTypeTracker::record_bounds(NumericalType t, std::uint64_t min_u, std::int64_t min_i,
                                         std::uint64_t max_u, std::int64_t max_i) {
  switch (t) {
    case NumericalType::kI64:
      if (!(min_i >= 0 && max_i >= 0)) is_unsigned_ok_ = false;
      break;
    case NumericalType::kU64:
      if (!(min_u < kU64SignedLimit && max_u < kU64SignedLimit)) is_signed_ok_ = false;
      break;
    case NumericalType::kF64:
      is_signed_ok_ = false;
      is_unsigned_ok_ = false;
      break;
  }
}

// Prefers I64, then U64, then F64, so a column without values or with small unsigned ones becomes
// I64. A column with both -1 and 2^63 has lost both integer types and becomes F64.
NumericalType NumericalTypeTracker::to_numerical_type() const {
  if (is_forced_) return forced_;
  if (is_signed_ok_) return NumericalType::kI64;
  if (is_unsigned_ok_) return NumericalType::kU64;
  return NumericalType::kF64;
}

Cardinality ColumnWriter::final_cardinality(std::uint32_t row_count) const {
  // The row that would come next if no row had been skipped. It is computed in 64 bits because
  // last_row + 1 would wrap to 0 at the largest row id.
  const std::uint64_t expected = has_last_row ? std::uint64_t{last_row} + 1 : 0;
  // Rows after the last recorded one have no value, so a full column turns optional here: last row
  // 2 gives 3, which is below a row count of 4. A multivalued column stays multivalued, as its
  // index can leave rows out too.
  if (expected < row_count) return max_cardinality(cardinality, Cardinality::kOptional);
  return cardinality;
}

void ColumnWriter::record(std::uint32_t row, std::span<const std::uint8_t> value_payload,
                          MemoryArena& arena) {
  // Room for the longest pair of operations: a new row of 5 bytes, then a header and up to 63
  // payload bytes.
  std::uint8_t buf[5 + 1 + 63];
  std::size_t n = 0;
  const std::uint64_t expected = has_last_row ? std::uint64_t{last_row} + 1 : 0;
  // A row id is logged only when a new row begins. Rows 0, 2, 2 show the three cases: 0 is the
  // expected row, 2 skips row 1 and makes the column optional, and the second 2 makes it
  // multivalued. A row lower than the last one would also land in the last branch and its value
  // would count for the last row, hence the need for ordered rows.
  if (row >= expected) {
    if (row > expected) cardinality = max_cardinality(cardinality, Cardinality::kOptional);
    has_last_row = true;
    last_row = row;
    n += encode_new_row(row, buf);
  } else {
    cardinality = Cardinality::kMultivalued;
  }
  n += encode_value_op(value_payload, buf + n);
  // Most operations fit the current block: copied in place, without a library call.
  if (n <= values.remaining_cap) {
    std::uint8_t* dst = arena.bytes_mut(values.tail);
    for (std::size_t i = 0; i < n; ++i) dst[i] = buf[i];
    // The tail address and the remaining capacity must move together, or the next operation would
    // overwrite this one or run past the block. As n is at least 1, a block with no room left
    // always takes the slower path below.
    values.tail = values.tail.offset(static_cast<std::uint32_t>(n));
    values.remaining_cap = static_cast<std::uint16_t>(values.remaining_cap - n);
    return;
  }
  or_stop(values.writer(arena).extend_from_slice({buf, n}));
}

std::uint32_t ColumnDictionaryBuilder::get_or_allocate_id(std::span<const std::uint8_t> term,
                                                          MemoryArena& arena) {
  // The next id is read before the term is inserted, which makes ids dense and ordered by first
  // appearance: b, a, b get 0, 1, 0. serialize relies on this when it uses ids as positions in an
  // array.
  const auto next_id = static_cast<std::uint32_t>(map_.len());
  return or_stop(map_.mutate_or_create<std::uint32_t>(
      term, arena, [&](std::optional<std::uint32_t> existing) { return existing.value_or(next_id); }));
}

std::vector<std::pair<std::span<const std::uint8_t>, std::uint32_t>>
ColumnDictionaryBuilder::sorted_terms(const MemoryArena& arena) const {
  std::vector<std::pair<std::span<const std::uint8_t>, std::uint32_t>> terms;
  terms.reserve(map_.len());
  for (const auto& [key, addr] : map_.iter(arena)) {
    terms.emplace_back(key, wendrix_stacker::SharedArenaHashMap::read<std::uint32_t>(arena, addr));
  }
  // Plain byte order, as the term dictionary and the ordinals need it. The terms are map keys and
  // therefore distinct, so no ties can arise.
  std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                        b.first.end());
  });
  return terms;
}

ColumnarWriter::ColumnarWriter() = default;

void ColumnarWriter::record_numerical_value(std::uint32_t row, std::string_view column_name,
                                            NumericalValue v) {
  std::uint8_t payload[9];
  // The payload keeps the value's own type, because the column's final type is not known until all
  // values are in; numerical_to_stored converts it later.
  const std::size_t len = numerical_payload(v, payload);
  or_stop(numerical_.mutate_or_create<NumericalColumnWriter>(
      bytes_of(column_name), [&](std::optional<NumericalColumnWriter> existing) {
        NumericalColumnWriter w = existing.value_or(NumericalColumnWriter{});
        // A forced column takes values of exactly its type, even where a conversion would lose
        // nothing: an I64 of 5 stops the thread in a column forced to U64.
        if (w.tracker.is_forced()) {
          if (w.tracker.forced_type() != v.numerical_type()) {
            base::stop_thread(std::string("Input type forbidden. This column has been forced to type ") +
                              std::string(name(w.tracker.forced_type())) + ", received " +
                              v.debug_string());
          }
        } else {
          w.tracker.record(v);
        }
        w.column.record(row, {payload, len}, arena_);
        return w;
      }));
}

void ColumnarWriter::record_plain(ArenaHashMap& table, std::uint32_t row,
                                  std::string_view column_name,
                                  std::span<const std::uint8_t> payload) {
  or_stop(table.mutate_or_create<ColumnWriter>(bytes_of(column_name),
                                               [&](std::optional<ColumnWriter> existing) {
                                                 ColumnWriter w = existing.value_or(ColumnWriter{});
                                                 w.record(row, payload, arena_);
                                                 return w;
                                               }));
}

void ColumnarWriter::record_datetime(std::uint32_t row, std::string_view column_name,
                                     DateTime v) {
  std::uint8_t payload[9];
  const std::size_t len =
      numerical_payload(NumericalValue::from_i64(v.into_timestamp_nanos()), payload);
  record_plain(datetime_, row, column_name, {payload, len});
}

void ColumnarWriter::record_bool(std::uint32_t row, std::string_view column_name, bool v) {
  const std::uint8_t payload[1] = {static_cast<std::uint8_t>(v ? 1 : 0)};
  record_plain(bool_, row, column_name, payload);
}

void ColumnarWriter::record_ip_addr(std::uint32_t row, std::string_view column_name,
                                    const Ipv6Addr& v) {
  record_plain(ip_addr_, row, column_name, v);
}

void ColumnarWriter::record_str_or_bytes(ArenaHashMap& table, std::uint32_t row,
                                         std::string_view column_name,
                                         std::span<const std::uint8_t> v) {
  or_stop(table.mutate_or_create<StrOrBytesColumnWriter>(
      bytes_of(column_name), [&](std::optional<StrOrBytesColumnWriter> existing) {
        StrOrBytesColumnWriter w;
        if (existing) {
          w = *existing;
        } else {
          // The id is the dictionary's position in dictionaries_, which text and bytes columns
          // share. It must be taken before the new dictionary is added, and entries must never be
          // removed or moved.
          w.dictionary_id = static_cast<std::uint32_t>(dictionaries_.size());
          dictionaries_.emplace_back();
        }
        if (w.dictionary_id >= dictionaries_.size()) base::stop_thread("missing column dictionary");
        const std::uint32_t id = dictionaries_[w.dictionary_id].get_or_allocate_id(v, arena_);
        std::uint8_t payload[4];
        // Id 0 takes no payload bytes at all, so the first term of a column costs one header byte
        // per value.
        const std::size_t len = write_min_le(id, payload);
        w.column.record(row, {payload, len}, arena_);
        return w;
      }));
}

void ColumnarWriter::record_str(std::uint32_t row, std::string_view column_name,
                                std::string_view v) {
  record_str_or_bytes(str_, row, column_name, bytes_of(v));
}

void ColumnarWriter::record_bytes(std::uint32_t row, std::string_view column_name,
                                  std::span<const std::uint8_t> v) {
  record_str_or_bytes(bytes_, row, column_name, v);
}

// Declares a column, so that it appears in the file even if no value is ever recorded. Calling it
// for a column that exists keeps its values.
void ColumnarWriter::record_column_type(std::string_view column_name, ColumnType type,
                                        bool sort_values_within_row) {
  if (sort_values_within_row && type != ColumnType::kBytes && type != ColumnType::kStr) {
    base::stop_thread(kSortOnlyForText);
  }
  const auto key = bytes_of(column_name);
  switch (type) {
    case ColumnType::kBytes:
    case ColumnType::kStr:
      or_stop((type == ColumnType::kStr ? str_ : bytes_)
                  .mutate_or_create<StrOrBytesColumnWriter>(
                      key, [&](std::optional<StrOrBytesColumnWriter> existing) {
                        StrOrBytesColumnWriter w;
                        if (existing) {
                          w = *existing;
                        } else {
                          w.dictionary_id = static_cast<std::uint32_t>(dictionaries_.size());
                          dictionaries_.emplace_back();
                        }
                        // The latest declaration decides: a second call with false switches
                        // sorting off again. It acts only in serialize, so values recorded earlier
                        // are covered as well.
                        w.sort_values_within_row = sort_values_within_row;
                        return w;
                      }));
      return;
    case ColumnType::kBool:
    case ColumnType::kIpAddr:
    case ColumnType::kDateTime: {
      ArenaHashMap& table =
          type == ColumnType::kBool ? bool_ : type == ColumnType::kIpAddr ? ip_addr_ : datetime_;
      or_stop(table.mutate_or_create<ColumnWriter>(
          key, [](std::optional<ColumnWriter> existing) { return existing.value_or(ColumnWriter{}); }));
      return;
    }
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64: {
      const NumericalType t = *numerical_type(type);
      or_stop(numerical_.mutate_or_create<NumericalColumnWriter>(
          key, [&](std::optional<NumericalColumnWriter> existing) {
            NumericalColumnWriter w;
            if (existing) {
              w = *existing;
              // Forcing a type afterwards is allowed only if the recorded values fit it. After an
              // I64 of 5, U64 is accepted; after -1 it stops the thread, and so does a second call
              // with another type.
              if (!w.tracker.is_type_accepted(t)) base::stop_thread(kTypeNotAccepted);
            }
            w.tracker = NumericalTypeTracker::forced(t);
            return w;
          }));
      return;
    }
  }
}

std::uint64_t ColumnarWriter::mem_usage() const {
  std::uint64_t total = arena_.mem_usage();
  for (const ArenaHashMap* t : {&numerical_, &datetime_, &bool_, &ip_addr_, &bytes_, &str_}) {
    total += t->mem_usage();
  }
  for (const auto& d : dictionaries_) total += d.mem_usage();
  return total;
}

const ArenaHashMap& ColumnarWriter::table_of(ColumnType type) const {
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
      return numerical_;
    case ColumnType::kBytes:
      return bytes_;
    case ColumnType::kStr:
      return str_;
    case ColumnType::kBool:
      return bool_;
    case ColumnType::kIpAddr:
      return ip_addr_;
    case ColumnType::kDateTime:
      return datetime_;
  }
  return numerical_;
}

std::optional<NumericalType> ColumnarWriter::numerical_type_of(std::string_view column_name) const {
  auto w = numerical_.get<NumericalColumnWriter>(bytes_of(column_name));
  if (!w) return std::nullopt;
  return w->tracker.to_numerical_type();
}

namespace {

// The ColumnWriter part of whatever record the family table stores.
std::optional<ColumnWriter> column_part(const ArenaHashMap& table, ColumnType type,
                                        std::span<const std::uint8_t> key) {
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kU64:
    case ColumnType::kF64:
      // The record type must be the one the table was filled with, so the column type selects it.
      // The three numerical types share a table and lead to the same column, whatever type it ends
      // up with.
      if (auto w = table.get<NumericalColumnWriter>(key)) return w->column;
      return std::nullopt;
    case ColumnType::kBytes:
    case ColumnType::kStr:
      if (auto w = table.get<StrOrBytesColumnWriter>(key)) return w->column;
      return std::nullopt;
    default:
      return table.get<ColumnWriter>(key);
  }
}

}  // namespace

std::optional<Cardinality> ColumnarWriter::recorded_cardinality(std::string_view column_name,
                                                                ColumnType type) const {
  auto w = column_part(table_of(type), type, bytes_of(column_name));
  if (!w) return std::nullopt;
  // Covers the recorded rows only. Empty rows at the end are not known here, so a column can
  // report full and still be written as optional.
  return w->cardinality;
}

std::vector<std::uint8_t> ColumnarWriter::operation_log(std::string_view column_name,
                                                        ColumnType type) const {
  std::vector<std::uint8_t> out;
  // The log comes back empty both for an unknown column and for one that was declared but has no
  // values.
  if (auto w = column_part(table_of(type), type, bytes_of(column_name))) {
    w->values.read_to_end(arena_, out);
  }
  return out;
}

namespace {

struct ListedColumn {
  std::span<const std::uint8_t> name;
  ColumnType type;
  wendrix_stacker::Addr addr;
};

u128 ip_of(std::span<const std::uint8_t> payload) {
  if (payload.size() != 16) base::stop_thread("Invalid IP address op payload");
  u128 v = 0;
  // The first octet ends up as the most significant, so the numbers sort like the addresses'
  // bytes.
  for (std::uint8_t b : payload) v = (v << 8) | b;
  return v;
}

// Maps a logged value to the u64 kept in the file. The tracker has made sure that the values fit
// the column type, so an F64 in an integer column means a broken log and stops the thread.
std::uint64_t numerical_to_stored(const NumericalValue& v, NumericalType column_type) {
  switch (column_type) {
    case NumericalType::kI64:
      if (v.kind == NumericalValue::Kind::kF64) base::stop_thread("F64 value in an I64 column");
      return to_u64<std::int64_t>(v.i64);  // a U64 value is below 2^63 - 1 here: same bits
    case NumericalType::kU64:
      if (v.kind == NumericalValue::Kind::kF64) base::stop_thread("F64 value in a U64 column");
      return v.u64;  // an I64 value is non-negative here: same bits
    case NumericalType::kF64: {
      double d = v.f64;
      // Integers are converted by value, not by bits. Beyond 2^53 in magnitude they may be rounded
      // to the nearest double.
      if (v.kind == NumericalValue::Kind::kI64) d = static_cast<double>(v.i64);
      if (v.kind == NumericalValue::Kind::kU64) d = static_cast<double>(v.u64);
      return to_u64<double>(d);
    }
  }
  return 0;
}

}  // namespace

IoResult<void> ColumnarWriter::serialize(std::uint32_t row_count, wendrix_common::Write& out) {
  ColumnarSerializer serializer(out);
  std::vector<ListedColumn> columns;
  const std::pair<const ArenaHashMap*, ColumnType> fixed[] = {
      {&bytes_, ColumnType::kBytes},   {&str_, ColumnType::kStr},
      {&bool_, ColumnType::kBool},     {&ip_addr_, ColumnType::kIpAddr},
      {&datetime_, ColumnType::kDateTime}};
  for (const auto& [key, addr] : numerical_.iter()) {
    // The type code is part of the sort key below, so numerical columns need their final type now,
    // before the columns are sorted.
    const auto w = numerical_.read<NumericalColumnWriter>(addr);
    columns.push_back({key, to_column_type(w.tracker.to_numerical_type()), addr});
  }
  for (const auto& [table, type] : fixed) {
    for (const auto& [key, addr] : table->iter()) columns.push_back({key, type, addr});
  }
  // The directory takes keys in strictly increasing order. Sorting by name and then type code
  // gives the order of the full keys, because the 0x00 after a name is lower than any byte a
  // stored name can contain: a comes before ab. A name occurs once per table, so no two entries
  // are equal.
  std::sort(columns.begin(), columns.end(), [](const ListedColumn& a, const ListedColumn& b) {
    if (!std::ranges::equal(a.name, b.name)) {
      return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(),
                                          b.name.end());
    }
    return to_code(a.type) < to_code(b.type);
  });

  for (const ListedColumn& listed : columns) {
    // 0x00 ends the name inside a directory key, so such a name cannot be stored.
    if (std::ranges::find(listed.name, std::uint8_t{0}) != listed.name.end()) continue;
    const ArenaHashMap& table = table_of(listed.type);
    ColumnWriter column;
    NumericalType num_type = NumericalType::kI64;
    StrOrBytesColumnWriter text{};
    switch (listed.type) {
      case ColumnType::kI64:
      case ColumnType::kU64:
      case ColumnType::kF64: {
        const auto w = table.read<NumericalColumnWriter>(listed.addr);
        column = w.column;
        num_type = w.tracker.to_numerical_type();
        break;
      }
      case ColumnType::kBytes:
      case ColumnType::kStr:
        text = table.read<StrOrBytesColumnWriter>(listed.addr);
        column = text.column;
        break;
      default:
        column = table.read<ColumnWriter>(listed.addr);
        break;
    }
    // Must be settled before the replay, which gathers only what the chosen kind of index needs.
    const Cardinality cardinality = column.final_cardinality(row_count);
    op_buffer_.clear();
    column.values.read_to_end(arena_, op_buffer_);

    // Replays the log: rows into the index scratch, each value payload to on_value.
    auto replay = [&](auto&& on_value) {
      // The buffers are shared by all columns and emptied for each replay. An index built from
      // them is only a view and has to be written before the next replay.
      rows_buffer_.clear();
      multivalued_builder_.reset();
      std::size_t pos = 0;
      while (pos < op_buffer_.size()) {
        const ColumnOperation op = next_operation(op_buffer_, pos);
        if (!op.is_value) {
          const RowId row = decode_row_payload(op.payload);
          // The row can be added before its value is seen, because record logs a new row only
          // together with a value.
          if (cardinality == Cardinality::kOptional) rows_buffer_.push_back(row);
          if (cardinality == Cardinality::kMultivalued) multivalued_builder_.record_row(row);
          continue;
        }
        if (cardinality == Cardinality::kMultivalued) multivalued_builder_.record_value();
        on_value(op.payload);
      }
    };
    // To be called once after replay, since it reads the rows gathered there; for a multivalued
    // column it also appends the closing offset.
    auto index = [&]() -> SerializableColumnIndex {
      switch (cardinality) {
        case Cardinality::kFull:
          return {SerializableColumnIndex::Full{}};
        case Cardinality::kOptional:
          return {SerializableOptionalIndex{
              std::make_unique<SpanIterable<RowId>>(std::span<const RowId>(rows_buffer_)),
              row_count}};
        case Cardinality::kMultivalued:
          return {multivalued_builder_.finish(row_count)};
      }
      return {SerializableColumnIndex::Full{}};
    };

    // Takes the start offset of the column, so it has to come before anything of the column is
    // written, the dictionary included.
    ColumnSerializer col = serializer.start_serialize_column(listed.name, listed.type);
    values_buffer_.clear();
    switch (listed.type) {
      case ColumnType::kI64:
      case ColumnType::kU64:
      case ColumnType::kF64:
      case ColumnType::kDateTime: {
        // Dates are outside the tracker and were logged as I64, so their type is fixed here.
        const NumericalType t = listed.type == ColumnType::kDateTime ? NumericalType::kI64 : num_type;
        replay([&](std::span<const std::uint8_t> p) {
          values_buffer_.push_back(numerical_to_stored(decode_numerical_payload(p), t));
        });
        KV_TRY(write_u64_column(index(), SpanIterable<std::uint64_t>(values_buffer_), col));
        break;
      }
      case ColumnType::kBool:
        replay([&](std::span<const std::uint8_t> p) {
          if (p.size() != 1) base::stop_thread("Invalid bool op payload");
          values_buffer_.push_back(p[0] == 1 ? 1 : 0);
        });
        KV_TRY(write_u64_column(index(), SpanIterable<std::uint64_t>(values_buffer_), col));
        break;
      case ColumnType::kIpAddr:
        ip_buffer_.clear();
        replay([&](std::span<const std::uint8_t> p) { ip_buffer_.push_back(ip_of(p)); });
        KV_TRY(write_u128_column(index(), SpanIterable<u128>(ip_buffer_), col));
        break;
      case ColumnType::kBytes:
      case ColumnType::kStr: {
        if (text.dictionary_id >= dictionaries_.size()) base::stop_thread("missing column dictionary");
        // Ids follow first appearance, ordinals follow sorted order. With b as id 0 and a as id 1
        // the sorted terms are a, b, id_to_ord becomes {1, 0}, and the logged ids 0, 1, 0 turn
        // into the ordinals 1, 0, 1.
        const auto terms = dictionaries_[text.dictionary_id].sorted_terms(arena_);
        std::vector<std::uint32_t> id_to_ord(terms.size());
        TermDictionaryWriter dict;
        for (std::size_t ord = 0; ord < terms.size(); ++ord) {
          KV_TRY(dict.insert(terms[ord].first));
          // Ids are dense, so each is below the number of terms; a higher one would write outside
          // the array.
          if (terms[ord].second >= id_to_ord.size()) base::stop_thread("missing insertion id");
          id_to_ord[terms[ord].second] = static_cast<std::uint32_t>(ord);
        }
        const std::vector<std::uint8_t> dict_bytes = KV_TRY(std::move(dict).finish());
        KV_TRY(col.write_all(dict_bytes));
        replay([&](std::span<const std::uint8_t> p) {
          if (p.size() > 4) base::stop_thread("Invalid insertion id op payload");
          const std::uint64_t id = read_min_le(p);
          if (id >= id_to_ord.size()) base::stop_thread("missing insertion id");
          values_buffer_.push_back(id_to_ord[id]);
        });
        // Built before sorting because it adds the closing offset. Without it the loop below would
        // miss the last row.
        SerializableColumnIndex built = index();
        if (cardinality == Cardinality::kMultivalued && text.sort_values_within_row) {
          const auto& offsets = multivalued_builder_.start_offsets();
          for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
            // Sorts within one row's range only, so values never change rows. Ordinals sort like
            // their terms: 1, 0, 1 becomes 0, 1, 1. With at most one value per row there is
            // nothing to sort, so other cardinalities skip this.
            std::sort(values_buffer_.begin() + offsets[i], values_buffer_.begin() + offsets[i + 1]);
          }
        }
        KV_TRY(write_u64_column(std::move(built), SpanIterable<std::uint64_t>(values_buffer_), col));
        // Comes last, behind the ordinal column's own index length, so a reader starting at the
        // column's end can split off the dictionary first.
        KV_TRY(write_u32_le(static_cast<std::uint32_t>(dict_bytes.size()), col));
        break;
      }
    }
    // Enters the byte range under the saved key, which the next column's start will overwrite.
    KV_TRY(std::move(col).finalize());
  }
  return std::move(serializer).finalize(row_count);
}

}  // namespace wendrix_columnar
