#pragma once
// Client protocol messages after login: the whole payload of one frame each. Integers are
// little-endian; offsets count from the first payload byte.
//
//   String  u32 byte length, UTF-8 bytes       Value  u32 length L, L bytes of the value codec
//   Columns u32 count, Strings                 Row    u32 count, Values     Rows  u32 count, Rows
//   consistency byte: 0 ONE, 1 QUORUM, 2 ALL (3, the node default, never travels)
//
// ClientRequest, opcode first:
//   1 Query         consistency @1, String sql @2
//   2 Prepare       String sql @1
//   3 Execute       consistency @1, u32 id @2, u16 count @6, Values @8
//   4 Close         u32 id @1
//   5 Stream        consistency @1, String sql @2 (answered by keyset paging)
//   6 tagged        u32 tag @1, one complete request of another opcode @5
//   7 ExecuteBatch  consistency @1, u32 id @2, u32 rows @6, per row u16 count + Values @10
//
// Response, tag first:
//   0 Rows Columns, Rows    1 Mutation u64 affected    2 Ddl    3 Error String
//   4 Prepared u32 id, u16 params    5 RowsHeader Columns    6 RowsChunk Rows    7 RowsEnd
//   8 tag prefix: u32 tag, then one complete response of tags 0..7 in the same frame
//
// Decoders check every length and count against the bytes that remain before allocating for
// it, copy texts and values out of the payload, and ignore trailing bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvoril_proto/proto_error.h"
#include "kvoril_types/value.h"

namespace kvoril_proto::message {

using kvoril_types::value::Value;

inline constexpr std::uint8_t kOpQuery = 1;
inline constexpr std::uint8_t kOpPrepare = 2;
inline constexpr std::uint8_t kOpExecute = 3;
inline constexpr std::uint8_t kOpClose = 4;
inline constexpr std::uint8_t kOpStream = 5;
inline constexpr std::uint8_t kOpTagged = 6;
inline constexpr std::uint8_t kOpExecuteBatch = 7;

inline constexpr std::uint8_t kTagRows = 0;
inline constexpr std::uint8_t kTagMutation = 1;
inline constexpr std::uint8_t kTagDdl = 2;
inline constexpr std::uint8_t kTagError = 3;
inline constexpr std::uint8_t kTagPrepared = 4;
inline constexpr std::uint8_t kTagRowsHeader = 5;
inline constexpr std::uint8_t kTagRowsChunk = 6;
inline constexpr std::uint8_t kTagRowsEnd = 7;
inline constexpr std::uint8_t kTagPrefix = 8;

// The highest consistency byte on this wire (ALL).
inline constexpr std::uint8_t kMaxWireConsistency = 2;
// Parameters of one statement or batch row: the count travels in 16 bits.
inline constexpr std::size_t kMaxParams = 65535;

inline constexpr std::string_view kUnexpectedEnd = "unexpected end";
inline constexpr std::string_view kLengthOverflow = "length overflow";
inline constexpr std::string_view kInvalidUtf8 = "invalid utf-8";
inline constexpr std::string_view kUnknownOpcode = "unknown opcode";
inline constexpr std::string_view kBadConsistency = "bad consistency";
inline constexpr std::string_view kNestedTagged = "nested tagged request";
inline constexpr std::string_view kBadValueEncoding = "bad value encoding";
inline constexpr std::string_view kUnknownResponseTag = "unknown response tag";

template <class T>
using DecodeResult = std::expected<T, ProtoError>;

using Row = std::vector<Value>;

// A read position over a payload. After a failure the position is unspecified.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data, std::size_t pos = 0)
      : data_(data), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::span<const std::uint8_t> data() const { return data_; }
  // Moves to `pos`, at most the payload's end, after the caller read up to it.
  void skip_to(std::size_t pos) { pos_ = pos; }

  DecodeResult<std::uint8_t> u8();
  DecodeResult<std::uint16_t> u16();
  DecodeResult<std::uint32_t> u32();
  DecodeResult<std::uint64_t> u64();
  DecodeResult<std::string> string();
  DecodeResult<Value> value();
  // The same into `out`, which holds Null.
  DecodeResult<void> value_into(Value& out);

 private:
  DecodeResult<const std::uint8_t*> take(std::size_t n);
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

DecodeResult<std::vector<std::string>> decode_columns(Cursor& cursor);
DecodeResult<std::vector<Row>> decode_rows(Cursor& cursor);
void encode_columns(std::vector<std::uint8_t>& out, std::span<const std::string> columns);
void encode_row_into(std::vector<std::uint8_t>& out, std::span<const Value> row);

struct Query {
  std::uint8_t consistency = 0;
  std::string sql;
  friend bool operator==(const Query&, const Query&) = default;
};
struct Prepare {
  std::string sql;
  friend bool operator==(const Prepare&, const Prepare&) = default;
};
struct Execute {
  std::uint8_t consistency = 0;
  std::uint32_t id = 0;
  std::vector<Value> params;
  friend bool operator==(const Execute&, const Execute&) = default;
};
struct Close {
  std::uint32_t id = 0;
  friend bool operator==(const Close&, const Close&) = default;
};
struct Stream {
  std::uint8_t consistency = 0;
  std::string sql;
  friend bool operator==(const Stream&, const Stream&) = default;
};
struct ExecuteBatch {
  std::uint8_t consistency = 0;
  std::uint32_t id = 0;
  std::vector<Row> rows;
  friend bool operator==(const ExecuteBatch&, const ExecuteBatch&) = default;
};

struct ClientRequest {
  std::variant<Query, Prepare, Execute, Close, Stream, ExecuteBatch> body;

  // Appends the request. A statement or row with more than 65,535 parameters is refused and
  // nothing is appended.
  std::expected<void, EncodeError> encode_into(std::vector<std::uint8_t>& out) const;
  // One request of opcodes 1..5 and 7; opcode 6 is "unknown opcode" here.
  static DecodeResult<ClientRequest> decode(std::span<const std::uint8_t> payload);

  friend bool operator==(const ClientRequest&, const ClientRequest&) = default;
};

// A decoded request frame: the request, with the tag of its envelope when it came in one.
struct DecodedRequest {
  std::optional<std::uint32_t> tag;
  ClientRequest request;
  friend bool operator==(const DecodedRequest&, const DecodedRequest&) = default;
};

// The server's entry point: a plain request or one tagged envelope around one.
DecodeResult<DecodedRequest> decode_client_request(std::span<const std::uint8_t> payload);

// The rows of an ExecuteBatch payload (opcode first) read a few at a time, so a batch holds
// its frame and one chunk of decoded rows rather than all of them. `open` checks every row
// first, keeping none, and fails exactly where ClientRequest::decode would.
class BatchRows {
 public:
  static DecodeResult<BatchRows> open(std::span<const std::uint8_t> payload);
  std::uint8_t consistency() const { return consistency_; }
  std::uint32_t id() const { return id_; }
  std::uint32_t size() const { return count_; }
  // Replaces `out` with the next rows, at most `max`; empty once every row was read.
  void next(std::vector<Row>& out, std::size_t max);

 private:
  BatchRows(std::span<const std::uint8_t> payload, std::uint8_t consistency, std::uint32_t id,
            std::uint32_t count)
      : cursor_(payload, 10), consistency_(consistency), id_(id), count_(count) {}
  Cursor cursor_;
  std::uint8_t consistency_;
  std::uint32_t id_;
  std::uint32_t count_;
  std::uint32_t read_ = 0;
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  friend bool operator==(const Rows&, const Rows&) = default;
};
struct Mutation {
  std::uint64_t affected = 0;
  friend bool operator==(const Mutation&, const Mutation&) = default;
};
struct Ddl {
  friend bool operator==(const Ddl&, const Ddl&) = default;
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Prepared {
  std::uint32_t id = 0;
  std::uint16_t params = 0;
  friend bool operator==(const Prepared&, const Prepared&) = default;
};
struct RowsHeader {
  std::vector<std::string> columns;
  friend bool operator==(const RowsHeader&, const RowsHeader&) = default;
};
struct RowsChunk {
  std::vector<Row> rows;
  friend bool operator==(const RowsChunk&, const RowsChunk&) = default;
};
struct RowsEnd {
  friend bool operator==(const RowsEnd&, const RowsEnd&) = default;
};

struct Response {
  std::variant<Rows, Mutation, Ddl, Error, Prepared, RowsHeader, RowsChunk, RowsEnd> body;

  void encode_into(std::vector<std::uint8_t>& out) const;
  // One response of tags 0..7; the tag prefix is not read here.
  static DecodeResult<Response> decode(std::span<const std::uint8_t> payload);
  // Mutation { affected: 3 }, Ddl, Error("text"), Rows { columns: ["a"], rows: [[Int(1)]] }.
  std::string debug_string() const;

  friend bool operator==(const Response&, const Response&) = default;
};

// ---- Borrowed views of a Rows or RowsChunk payload ----
// For a reader that looks at the values while the payload is alive: decoding checks every
// field as Response::decode does (same refusals, in the same order) but copies nothing, so a
// view's accessors cannot fail. Views point into the payload and die with it.

// One value field: the value codec's bytes of one value.
class ValueView {
 public:
  ValueView() = default;
  kvoril_types::value::ValueType kind() const {
    return static_cast<kvoril_types::value::ValueType>(bytes_[0]);
  }
  bool is_null() const { return bytes_[0] == 0; }
  // The value codec's encoding of the value, tag first.
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Payload access for the kind the value has; another kind is an internal fault and stops the
  // thread. Inline: a reader of many values pays a compare, not a call, for each.
  bool as_bool() const {
    expect(kvoril_types::value::ValueType::Bool);
    return bytes_[1] != 0;
  }
  std::int64_t as_int() const {
    expect(kvoril_types::value::ValueType::Int);
    return static_cast<std::int64_t>(wire::get_u64(bytes_.data() + 1));
  }
  double as_float() const {
    expect(kvoril_types::value::ValueType::Float);
    return std::bit_cast<double>(wire::get_u64(bytes_.data() + 1));
  }
  std::int64_t as_timestamp() const {
    expect(kvoril_types::value::ValueType::Timestamp);
    return static_cast<std::int64_t>(wire::get_u64(bytes_.data() + 1));
  }
  std::string_view as_string() const {
    expect(kvoril_types::value::ValueType::String);
    return {reinterpret_cast<const char*>(bytes_.data() + 5), bytes_.size() - 5};
  }
  std::span<const std::uint8_t> as_bytes() const {
    expect(kvoril_types::value::ValueType::Bytes);
    return bytes_.subspan(5);
  }
  // An owned copy of any kind.
  Value to_value() const;

 private:
  friend class RowView;
  explicit ValueView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  void expect(kvoril_types::value::ValueType want) const {
    if (kind() != want) [[unlikely]] wrong_kind(want);
  }
  [[noreturn]] static void wrong_kind(kvoril_types::value::ValueType want);
  std::span<const std::uint8_t> bytes_;
};

// One row's fields: field(i) is one lookup in the offsets its rows view keeps.
class RowView {
 public:
  class Iterator {
   public:
    using value_type = ValueView;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    ValueView operator*() const { return RowView::at(base_, *offset_); }
    Iterator& operator++() {
      ++offset_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return offset_ == o.offset_; }

   private:
    friend class RowView;
    Iterator(const std::uint8_t* base, const std::uint32_t* offset)
        : base_(base), offset_(offset) {}
    const std::uint8_t* base_ = nullptr;
    const std::uint32_t* offset_ = nullptr;
  };

  std::size_t size() const { return count_; }
  Iterator begin() const { return Iterator(base_, offsets_); }
  Iterator end() const { return Iterator(base_, offsets_ + count_); }
  // A field past the row's last is an internal fault and stops the thread.
  ValueView field(std::size_t i) const;

 private:
  friend class RowsView;
  RowView(const std::uint8_t* base, const std::uint32_t* offsets, std::uint32_t count)
      : base_(base), offsets_(offsets), count_(count) {}
  // The value whose bytes start `offset` bytes past `base`, behind their 4-byte length.
  static ValueView at(const std::uint8_t* base, std::uint32_t offset) {
    return ValueView({base + offset, wire::get_u32(base + offset - 4)});
  }
  const std::uint8_t* base_ = nullptr;
  const std::uint32_t* offsets_ = nullptr;
  std::uint32_t count_ = 0;
};

// The rows of a payload laid out flat: per row, where it starts in the payload and which list
// of field offsets it has. Consecutive rows whose fields have the same lengths and kinds (fixed-
// width columns, texts of one length) share one list, so such a row costs one entry.
class RowsView {
 public:
  // A Rows (tag 0) or RowsChunk (tag 6) payload; any other tag is "unknown response tag".
  // Offsets are 32-bit: a payload of 4 GiB or more (no frame carries over 64 MiB) is "length
  // overflow".
  static DecodeResult<RowsView> decode(std::span<const std::uint8_t> payload);
  // A payload that dies at the end of the call would leave the view pointing at freed bytes.
  static DecodeResult<RowsView> decode(std::vector<std::uint8_t>&& payload) = delete;

  // The column names of a Rows payload; none for a RowsChunk.
  const std::vector<std::string_view>& columns() const { return columns_; }
  // Whether the payload was a RowsChunk.
  bool is_chunk() const { return data_ != nullptr && data_[0] == kTagRowsChunk; }
  std::size_t size() const { return rows_.size(); }
  RowView row(std::size_t i) const {
    const Entry e = rows_[i];
    const Shape s = shapes_[e.shape];
    return RowView(data_ + e.at, offsets_.data() + s.first, s.count);
  }
  // Owned rows, as Response::decode builds them.
  std::vector<Row> to_rows() const;

 private:
  friend class RowsDecoder;
  // `at`: the payload offset of the row's first byte after its count.
  struct Entry {
    std::uint32_t at;
    std::uint32_t shape;
  };
  // `count` field offsets from offsets_[first] on, each from the row's `at`.
  struct Shape {
    std::uint32_t first;
    std::uint32_t count;
  };
  // Room for rows is made ahead of the rows that fill it, without zeroing it first.
  template <class T>
  struct Unfilled : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = Unfilled<U>;
    };
    Unfilled() = default;
    template <class U>
    Unfilled(const Unfilled<U>&) {}
    template <class U>
    void construct(U* p) {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  };
  const std::uint8_t* data_ = nullptr;
  std::vector<std::string_view> columns_;
  std::vector<Entry, Unfilled<Entry>> rows_;
  std::vector<Shape> shapes_;
  std::vector<std::uint32_t, Unfilled<std::uint32_t>> offsets_;
};

// A rows payload kept whole with its view, for a reader that keeps the answer after the frame
// buffer it came in would be reused: the payload is taken over, not copied.
class RowSet {
 public:
  // As RowsView::decode; the payload's bytes are kept as they are.
  static DecodeResult<RowSet> decode(std::vector<std::uint8_t>&& payload);

  // The view points into the kept payload, which a move hands over without moving its bytes;
  // a copy would point into the original's.
  RowSet(RowSet&&) noexcept = default;
  RowSet& operator=(RowSet&&) noexcept = default;
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;

  const RowsView& view() const { return view_; }
  const std::vector<std::string_view>& columns() const { return view_.columns(); }
  std::size_t size() const { return view_.size(); }
  RowView row(std::size_t i) const { return view_.row(i); }

 private:
  RowSet(std::vector<std::uint8_t> payload, RowsView view)
      : payload_(std::move(payload)), view_(std::move(view)) {}
  std::vector<std::uint8_t> payload_;
  RowsView view_;
};

// Appends the tag prefix (byte 8, u32 tag) that precedes a response to a tagged request.
void tag_response(std::vector<std::uint8_t>& out, std::uint32_t tag);

}  // namespace kvoril_proto::message
