#pragma once
// Per-field writers of the in-memory postings: they record each occurrence of a term in the
// term index and, when the segment is finalised, replay the field's terms in order into the
// field serializer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/copy.h"
#include "base/prefetch.h"
#include "base/thread.h"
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
  // The first 8 term bytes big-endian, zero-padded: most comparisons of a sort end here,
  // without a look at the term bytes in the arena.
  std::uint64_t prefix = 0;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Fails only when the indexing arena is full.
  virtual ArenaResult<void> subscribe(std::uint32_t doc, std::uint32_t position,
                                      const IndexingTerm& term, IndexingContext& ctx) = 0;
  // ordered_paths: the JSON paths by ordered path id (unused outside JSON fields).
  virtual IoResult<void> serialize(std::span<const TermAddr> terms,
                                   std::span<const std::string> ordered_paths,
                                   const IndexingContext& ctx,
                                   FieldSerializer& serializer) const = 0;
  // Subscribes every token of the stream after the term buffer's value prefix; successive
  // values continue one position after the last one.
  virtual ArenaResult<void> index_text(std::uint32_t doc,
                                       wendrix_tokenizer_api::TokenStream& stream,
                                       IndexingTerm& term_buffer, IndexingContext& ctx,
                                       IndexingPosition& position);
  virtual std::uint64_t total_num_tokens() const = 0;
  // The documents recorded so far under the key (field prefix included), in doc-id order; false
  // when this writer's recorder keeps more than doc ids per document and cannot tell them apart.
  // scratch holds the recorder's bytes meanwhile.
  virtual bool docs_of(std::span<const std::uint8_t> key, const IndexingContext& ctx,
                       std::vector<std::uint32_t>& docs,
                       std::vector<std::uint8_t>& scratch) const = 0;
  // Marks the start of a document; undo_document forgets the tokens counted since. The term
  // index itself is restored through its journal.
  virtual void begin_document() = 0;
  virtual void undo_document() = 0;
};

// Warns about a token longer than MAX_TOKEN_LEN, which is dropped.
void warn_token_too_long(std::size_t len);

template <class Rec>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  ArenaResult<void> subscribe(std::uint32_t doc, std::uint32_t position, const IndexingTerm& term,
                              IndexingContext& ctx) override {
    std::span<const std::uint8_t> key = term.serialized_term();
    const std::uint32_t hash = wendrix_stacker::SharedArenaHashMap::cut_and_hash(key);
    return record(doc, position, key, hash, ctx);
  }

  // Tokens pass through a short queue between the tokenizer and the term index: each one's
  // table slot, then its entry, are fetched into the cache while the ones before it are
  // recorded. Terms are still recorded one at a time in stream order.
  ArenaResult<void> index_text(std::uint32_t doc, wendrix_tokenizer_api::TokenStream& stream,
                               IndexingTerm& term_buffer, IndexingContext& ctx,
                               IndexingPosition& position) override {
    const std::span<const std::uint8_t> prefix = term_buffer.serialized_term();
    const bool prefix_is_whole_blocks = prefix.size() % 4 == 0;
    std::uint32_t end = position.end_position;
    std::uint32_t count = 0;
    ArenaResult<void> result;
    std::size_t queued = 0;  // tokens taken in; token i waits in pending_[i % kDepth]
    std::size_t done = 0;    // tokens recorded
    auto record_oldest = [&] {
      Pending& p = pending_[done % kDepth];
      ++done;
      if (result) result = record(doc, p.position, p.key(), p.hash, ctx);
    };
    // The stream cannot be stopped: after a failure the remaining tokens are passed over.
    stream.process([&](const wendrix_tokenizer_api::Token& token) {
      if (!result) return;
      if (token.text.size() > MAX_TOKEN_LEN) {
        warn_token_too_long(token.text.size());
        return;
      }
      // Token i has its slot fetched when it comes in, its entry three tokens later, its list's
      // open block six later, and is recorded eight later.
      if (queued - done == kDepth) record_oldest();
      if (queued - done >= 6) {
        const Pending& near = pending_[(queued - 6) % kDepth];
        if (near.entry != nullptr) prefetch_list_tail(near.entry, ctx);
      }
      if (queued - done >= 3) {
        Pending& mid = pending_[(queued - 3) % kDepth];
        mid.entry = ctx.term_index.prefetch_entry(mid.hash);
      }
      Pending& p = pending_[queued % kDepth];
      ++queued;
      p.entry = nullptr;
      p.set_key(prefix, token.text);
      const std::span<const std::uint8_t> text(
          reinterpret_cast<const std::uint8_t*>(token.text.data()), token.text.size());
      if (prefix_is_whole_blocks && prefix.size() + text.size() <= wendrix_stacker::kMaxKeyLen)
          [[likely]] {
        // Hashed from the token itself: the copy just written would be read back before its
        // stores reach the cache.
        p.hash = wendrix_stacker::murmurhash2_joined(prefix, text);
      } else {
        std::span<const std::uint8_t> key = p.key();
        p.hash = wendrix_stacker::SharedArenaHashMap::cut_and_hash(key);
        p.key_len = key.size();
      }
      ctx.term_index.prefetch_slot(p.hash);
      const auto start = static_cast<std::uint32_t>(position.end_position + token.position);
      end = std::max(end, static_cast<std::uint32_t>(start + token.position_length));
      p.position = start;
      ++count;
    });
    while (done < queued) record_oldest();
    position.end_position = end + 1;
    position.token_count += count;
    return result;
  }

 private:
  // The recorder is updated where it lies in the term index; a new term's recorder is filed
  // after its first occurrence is recorded.
  ArenaResult<void> record(std::uint32_t doc, std::uint32_t position,
                           std::span<const std::uint8_t> key, std::uint32_t hash,
                           IndexingContext& ctx) {
    ++total_num_tokens_;
    MemoryArena& arena = ctx.postings_arena;
    const auto probe = ctx.term_index.probe_hashed(key, hash);
    ArenaResult<void> recorded;
    if (probe.value != nullptr) {
      // A recorder of its own, whose address is never taken, so that it stays in registers.
      Rec rec;
      rec.load(probe.value);
      if (rec.last_doc != doc) {
        // The first occurrence in this document: the recorder as it was is kept for an undo.
        ctx.journal.save_recorder(probe.value, sizeof(Rec));
        recorded = rec.end_doc(arena);
        if (recorded) recorded = rec.new_doc(doc, arena);
      }
      if (recorded) recorded = rec.add_position(position, arena);
      rec.store(probe.value);
      return recorded;
    }
    Rec rec;
    recorded = rec.first_doc(doc, arena);
    if (recorded) recorded = rec.add_position(position, arena);
    ArenaResult<void> inserted = ctx.term_index.insert_at(probe, key, hash, rec);
    if (!inserted) return inserted;
    ctx.journal.note_created(probe.slot->addr, hash);
    return recorded;
  }
  static_assert(sizeof(Rec) <= TermIndexJournal::kMaxRecorderBytes);

  // Every recorder starts with its list, whose tail is where the next bytes go. The entry may
  // be another term's under the same hash, so the address is checked before it is used.
  static_assert(offsetof(Rec, stack) == 0);
  static void prefetch_list_tail(const std::uint8_t* entry, const IndexingContext& ctx) {
    wendrix_stacker::ExpUnrolledLinkedList list;
    std::memcpy(&list, wendrix_stacker::SharedArenaHashMap::entry_value(entry), sizeof list);
    if (!list.tail.is_null() && list.tail.page_id() < ctx.postings_arena.num_pages()) {
      base::prefetch(ctx.postings_arena.bytes(list.tail));
    }
  }

  static constexpr std::size_t kDepth = 8;
  struct Pending {
    // Keys of usual tokens stay in the inline bytes; a longer one goes to the vector, which keeps
    // its capacity from token to token.
    static constexpr std::size_t kInlineKey = 64;
    std::uint8_t inline_key[kInlineKey];
    std::vector<std::uint8_t> long_key;
    std::size_t key_len = 0;

    void set_key(std::span<const std::uint8_t> prefix, std::string_view text) {
      key_len = prefix.size() + text.size();
      std::uint8_t* out = inline_key;
      if (key_len > kInlineKey) {
        long_key.resize(key_len);
        out = long_key.data();
      }
      base::copy_small(out, prefix.data(), prefix.size());
      base::copy_small(out + prefix.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                       text.size());
    }
    std::span<const std::uint8_t> key() const {
      return {key_len > kInlineKey ? long_key.data() : inline_key, key_len};
    }

    std::uint32_t hash = 0;
    std::uint32_t position = 0;
    const std::uint8_t* entry = nullptr;  // the term index entry under the hash, once looked at
  };
  Pending pending_[kDepth];

 public:
  IoResult<void> serialize(std::span<const TermAddr> terms, std::span<const std::string>,
                           const IndexingContext& ctx, FieldSerializer& serializer) const override {
    BufferLender lender;
    // Terms come in byte order and their entries lie scattered in the arenas: the entry a few
    // terms ahead, then its list's first block, are fetched while the ones before are written.
    constexpr std::size_t kEntryAhead = 8;
    constexpr std::size_t kListAhead = 4;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i + kEntryAhead < terms.size()) {
        __builtin_prefetch(ctx.term_index.arena().bytes(terms[i + kEntryAhead].addr));
      }
      if (i + kListAhead < terms.size()) {
        const Rec ahead = ctx.term_index.read<Rec>(terms[i + kListAhead].addr);
        if (!ahead.stack.head.is_null()) {
          __builtin_prefetch(ctx.postings_arena.bytes(ahead.stack.head));
        }
      }
      KV_TRY(serialize_one(terms[i].term, terms[i].addr, ctx, serializer, lender));
    }
    return {};
  }

  // One term under the given bytes, from the recorder at addr.
  static IoResult<void> serialize_one(std::span<const std::uint8_t> term,
                                      wendrix_stacker::Addr addr, const IndexingContext& ctx,
                                      FieldSerializer& serializer, BufferLender& lender) {
    const Rec rec = ctx.term_index.read<Rec>(addr);
    KV_TRY(serializer.new_term(term, rec.doc_count().value_or(0), Rec::records_term_freq()));
    rec.serialize(ctx.postings_arena, serializer, lender);
    return serializer.close_term();
  }

  std::uint64_t total_num_tokens() const override { return total_num_tokens_; }
  bool docs_of(std::span<const std::uint8_t> key, const IndexingContext& ctx,
               std::vector<std::uint32_t>& docs, std::vector<std::uint8_t>& scratch) const override {
    docs.clear();
    if constexpr (!std::is_same_v<Rec, DocIdRecorder>) {
      return false;
    } else {
      // A longer key is stored cut, and could then stand for another term.
      if (key.size() > wendrix_stacker::kMaxKeyLen) return false;
      const std::optional<Rec> rec = ctx.term_index.get<Rec>(key);
      if (!rec) return true;
      rec->for_each_doc(ctx.postings_arena, scratch,
                        [&](std::uint32_t doc) { docs.push_back(doc); });
      return true;
    }
  }
  void begin_document() override { tokens_before_document_ = total_num_tokens_; }
  void undo_document() override { total_num_tokens_ = tokens_before_document_; }

 private:
  std::uint64_t total_num_tokens_ = 0;
  std::uint64_t tokens_before_document_ = 0;
};

// Type codes of JSON values, the first byte of a JSON term after its path.
inline constexpr std::string_view kJsonTypeCodes = "suifodhbjp";

// A JSON field: text tokens go to a writer of the field's recorder, every other value to a
// document-only writer; terms are written under their path, a zero byte, then the type code.
template <class Rec>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  ArenaResult<void> subscribe(std::uint32_t doc, std::uint32_t position, const IndexingTerm& term,
                              IndexingContext& ctx) override {
    return other_postings_writer_.subscribe(doc, position, term, ctx);
  }
  ArenaResult<void> index_text(std::uint32_t doc, wendrix_tokenizer_api::TokenStream& stream,
                               IndexingTerm& term_buffer, IndexingContext& ctx,
                               IndexingPosition& position) override {
    return text_postings_writer_.index_text(doc, stream, term_buffer, ctx, position);
  }
  // JSON terms are keyed by path id, which a delete's term does not carry.
  bool docs_of(std::span<const std::uint8_t>, const IndexingContext&,
               std::vector<std::uint32_t>& docs, std::vector<std::uint8_t>&) const override {
    docs.clear();
    return false;
  }
  IoResult<void> serialize(std::span<const TermAddr> terms,
                           std::span<const std::string> ordered_paths, const IndexingContext& ctx,
                           FieldSerializer& serializer) const override {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(48);
    BufferLender lender;
    std::optional<std::uint32_t> prev_path;
    std::size_t path_len = 0;
    for (const TermAddr& t : terms) {
      if (prev_path != t.ordered_path_id) {
        buffer.clear();
        if (t.ordered_path_id >= ordered_paths.size()) {
          throw base::ThreadStop("JSON term names an unknown path id " +
                                 std::to_string(t.ordered_path_id));
        }
        // A zero byte inside the path would end it early: it is written as the character 0.
        for (char c : ordered_paths[t.ordered_path_id]) {
          buffer.push_back(c == '\0' ? static_cast<std::uint8_t>('0')
                                     : static_cast<std::uint8_t>(c));
        }
        buffer.push_back(0);
        path_len = buffer.size();
        prev_path = t.ordered_path_id;
      } else {
        buffer.resize(path_len);
      }
      buffer.insert(buffer.end(), t.term.begin(), t.term.end());
      const char code = t.term.empty() ? '\0' : static_cast<char>(t.term[0]);
      if (code == 's') {
        KV_TRY(
            SpecializedPostingsWriter<Rec>::serialize_one(buffer, t.addr, ctx, serializer, lender));
      } else if (code != '\0' && kJsonTypeCodes.find(code) != std::string_view::npos) {
        KV_TRY(SpecializedPostingsWriter<DocIdRecorder>::serialize_one(buffer, t.addr, ctx,
                                                                       serializer, lender));
      } else {
        throw base::ThreadStop("Invalid type code in JSON term");
      }
    }
    return {};
  }
  std::uint64_t total_num_tokens() const override {
    return text_postings_writer_.total_num_tokens() + other_postings_writer_.total_num_tokens();
  }
  void begin_document() override {
    text_postings_writer_.begin_document();
    other_postings_writer_.begin_document();
  }
  void undo_document() override {
    text_postings_writer_.undo_document();
    other_postings_writer_.undo_document();
  }

 private:
  SpecializedPostingsWriter<Rec> text_postings_writer_;
  SpecializedPostingsWriter<DocIdRecorder> other_postings_writer_;
};

// A JSON object field's writer for its record option.
std::unique_ptr<PostingsWriter> json_postings_writer_for(schema::IndexRecordOption option);

// The writer a field's record option calls for (text, and every non-JSON type as Basic).
std::unique_ptr<PostingsWriter> postings_writer_for(schema::IndexRecordOption option);

}  // namespace wendrix::postings
