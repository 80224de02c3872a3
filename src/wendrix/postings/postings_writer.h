#pragma once
// Per-field writers of the in-memory postings: they record each occurrence of a term in the
// term index and, when the segment is finalised, replay the field's terms in order into the
// field serializer.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wendrix/postings/indexing_context.h"
#include "wendrix/postings/recorder.h"
#include "wendrix/postings/serializer.h"
#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::postings {

// Longer tokens are dropped with a warning.
inline constexpr std::size_t MAX_TOKEN_LEN = 65530;

// A term of the field being serialized, sorted by (field, ordered path id, term bytes).
struct TermAddr {
  std::uint32_t field = 0;
  std::uint32_t ordered_path_id = 0;
  std::span<const std::uint8_t> term;  // without the field (and path) prefix
  wendrix_stacker::Addr addr;          // the recorder's value address in the term index
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Fails only when the indexing arena is full.
  virtual ArenaResult<void> subscribe(std::uint32_t doc, std::uint32_t position,
                                      const IndexingTerm& term, IndexingContext& ctx) = 0;
  virtual IoResult<void> serialize(std::span<const TermAddr> terms, const IndexingContext& ctx,
                                   FieldSerializer& serializer) const = 0;
  // Subscribes every token of the stream after the term buffer's value prefix; successive
  // values continue one position after the last one.
  virtual ArenaResult<void> index_text(std::uint32_t doc, wendrix_tokenizer_api::TokenStream& stream,
                                       IndexingTerm& term_buffer, IndexingContext& ctx,
                                       IndexingPosition& position);
  virtual std::uint64_t total_num_tokens() const = 0;
};

template <class Rec>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  ArenaResult<void> subscribe(std::uint32_t doc, std::uint32_t position, const IndexingTerm& term,
                              IndexingContext& ctx) override {
    ++total_num_tokens_;
    MemoryArena& arena = ctx.postings_arena;
    ArenaResult<void> recorded;
    auto updated = ctx.term_index.mutate_or_create<Rec>(
        term.serialized_term(), [&](std::optional<Rec> existing) {
          Rec rec = existing.value_or(Rec{});
          if (!existing.has_value()) {
            recorded = rec.new_doc(doc, arena);
          } else if (rec.last_doc != doc) {
            recorded = rec.end_doc(arena);
            if (recorded) recorded = rec.new_doc(doc, arena);
          }
          if (recorded) recorded = rec.add_position(position, arena);
          return rec;
        });
    if (!updated) return std::unexpected(updated.error());
    return recorded;
  }

  IoResult<void> serialize(std::span<const TermAddr> terms, const IndexingContext& ctx,
                           FieldSerializer& serializer) const override {
    BufferLender lender;
    for (const TermAddr& t : terms) {
      const Rec rec = ctx.term_index.read<Rec>(t.addr);
      KV_TRY(serializer.new_term(t.term, rec.doc_count().value_or(0), Rec::records_term_freq()));
      rec.serialize(ctx.postings_arena, serializer, lender);
      KV_TRY(serializer.close_term());
    }
    return {};
  }

  std::uint64_t total_num_tokens() const override { return total_num_tokens_; }

 private:
  std::uint64_t total_num_tokens_ = 0;
};

// The writer a field's record option calls for (text, and every non-JSON type as Basic).
std::unique_ptr<PostingsWriter> postings_writer_for(schema::IndexRecordOption option);

}  // namespace wendrix::postings
