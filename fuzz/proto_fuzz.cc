// Fuzz harness for the protocol's frame reader and message decoders: the input is a byte stream
// of frames as a peer would send it. Every decoder must return a result, and what decodes must
// encode to bytes that decode and encode to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "kvoril_proto/frame.h"
#include "kvoril_proto/handshake.h"
#include "kvoril_proto/message.h"

namespace {

class MemoryReader : public kvoril_proto::frame::Reader {
 public:
  MemoryReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  kvoril_proto::frame::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    std::size_t n = std::min(out.size(), size_ - pos_);
    // An empty input may come with no buffer at all, and memcpy takes no null pointer.
    if (n != 0) std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void decode_all(std::span<const std::uint8_t> payload) {
  namespace m = kvoril_proto::message;
  namespace h = kvoril_proto::handshake;
  if (auto request = m::ClientRequest::decode(payload)) {
    std::vector<std::uint8_t> once;
    if (request->encode_into(once)) {
      auto again = m::ClientRequest::decode(once);
      std::vector<std::uint8_t> twice;
      if (!again || !again->encode_into(twice) || twice != once) std::abort();
    }
  }
  (void)m::decode_client_request(payload);
  // A batch read a chunk at a time accepts what the whole decode accepts and reads its rows.
  if (!payload.empty() && payload[0] == m::kOpExecuteBatch) {
    auto whole = m::ClientRequest::decode(payload);
    auto rows = m::BatchRows::open(payload);
    if (whole.has_value() != rows.has_value()) std::abort();
    if (!whole && whole.error().text != rows.error().text) std::abort();
    if (whole) {
      const auto& want = std::get<m::ExecuteBatch>(whole->body);
      if (rows->id() != want.id || rows->consistency() != want.consistency ||
          rows->size() != want.rows.size())
        std::abort();
      std::vector<m::Row> got, chunk;
      for (rows->next(chunk, 3); !chunk.empty(); rows->next(chunk, 3))
        for (auto& r : chunk) got.push_back(std::move(r));
      std::vector<std::uint8_t> a, b;
      m::Response{m::RowsChunk{got}}.encode_into(a);
      m::Response{m::RowsChunk{want.rows}}.encode_into(b);
      if (a != b) std::abort();
    }
  }
  if (auto response = m::Response::decode(payload)) {
    std::vector<std::uint8_t> once;
    response->encode_into(once);
    auto again = m::Response::decode(once);
    std::vector<std::uint8_t> twice;
    if (!again) std::abort();
    again->encode_into(twice);
    if (twice != once) std::abort();
  }
  // The borrowed view of a row frame accepts what the owned decode accepts and reads the same
  // rows.
  if (!payload.empty() && (payload[0] == m::kTagRows || payload[0] == m::kTagRowsChunk)) {
    auto owned = m::Response::decode(payload);
    auto view = m::RowsView::decode(payload);
    if (owned.has_value() != view.has_value()) std::abort();
    if (!owned && owned.error().text != view.error().text) std::abort();
    if (owned) {
      const auto* rows = std::get_if<m::Rows>(&owned->body);
      const auto& want = rows ? rows->rows : std::get<m::RowsChunk>(owned->body).rows;
      if (view->columns().size() != (rows ? rows->columns.size() : 0)) std::abort();
      for (std::size_t i = 0; i < view->columns().size(); ++i) {
        if (view->columns()[i] != rows->columns[i]) std::abort();
      }
      // Compared as bytes: a NaN is unequal to itself.
      std::vector<std::uint8_t> a, b;
      m::Response{m::RowsChunk{view->to_rows()}}.encode_into(a);
      m::Response{m::RowsChunk{want}}.encode_into(b);
      if (a != b) std::abort();
      // Each field read by position is the one the walk through the row reads, and rows that
      // share a layout still read their own bytes.
      if (view->size() != want.size()) std::abort();
      for (std::size_t i = 0; i < view->size(); ++i) {
        const m::RowView r = view->row(i);
        if (r.size() != want[i].size()) std::abort();
        std::size_t j = 0;
        for (m::ValueView v : r) {
          const m::ValueView at = r.field(j);
          if (at.bytes().data() != v.bytes().data() || at.bytes().size() != v.bytes().size())
            std::abort();
          // Compared re-encoded: a field's bytes need not be the canonical encoding (a true
          // is any nonzero byte), so only the values they read as must agree.
          if (v.to_value().encode() != want[i][j].encode()) std::abort();
          if (v.bytes().data() < payload.data() ||
              v.bytes().data() + v.bytes().size() > payload.data() + payload.size())
            std::abort();
          ++j;
        }
      }
    }
    // The set that keeps its own copy of the payload reads the same.
    auto set = m::RowSet::decode(std::vector<std::uint8_t>(payload.begin(), payload.end()));
    if (set.has_value() != view.has_value()) std::abort();
    if (set) {
      std::vector<std::uint8_t> a, b;
      m::Response{m::RowsChunk{set->view().to_rows()}}.encode_into(a);
      m::Response{m::RowsChunk{view->to_rows()}}.encode_into(b);
      if (a != b) std::abort();
    }
  }
  (void)h::AuthStart::decode(payload);
  (void)h::AuthChallenge::decode(payload);
  (void)h::AuthFinish::decode(payload);
  (void)h::AuthOutcome::decode(payload);
  (void)h::AuthToken::decode(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The raw input as one payload, then as a stream of frames read with a small limit.
  decode_all(std::span<const std::uint8_t>(data, size));
  MemoryReader reader(data, size);
  std::vector<std::uint8_t> buffer;
  while (kvoril_proto::frame::read_frame_into(reader, buffer, 1 << 16)) decode_all(buffer);
  return 0;
}
