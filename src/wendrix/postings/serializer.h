#pragma once
// Serializers of a segment's inverted index: for every field one sub-file (field, 0) in each of
// ".term" (the term dictionary), ".idx" and ".pos".
//
// ".idx" field section: u64 LE total tokens of the field, then each term's postings:
//   n >= 128:     VInt skip length L, L bytes of skip entries (skip.h), then per full block the
//                 packed doc deltas (minus one, against the previous block's last doc; the first
//                 block's first delta is its doc itself) and, with freqs, the packed tf - 1
//   n % 128 > 0:  tail of plain VInt doc deltas (against the last full block's last doc, or 0),
//                 then, with freqs, the VInt term freqs
// ".pos" field section: see positions/serializer.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wendrix/directory/composite_file.h"
#include "wendrix/fieldnorm/reader.h"
#include "wendrix/positions/serializer.h"
#include "wendrix/postings/skip.h"
#include "wendrix/query/bm25.h"
#include "wendrix/schema/schema.h"
#include "wendrix/termdict/term_info.h"
#include "wendrix/termdict/termdict.h"
#include "wendrix_bitpacker/bitpacker4x.h"

namespace wendrix::postings {

using wendrix_common::IoResult;
using Stream = directory::CompositeWrite::Stream;

// The record option a field's postings are written with: text and JSON fields take their
// indexing's, every other type records documents only.
schema::IndexRecordOption record_option_of(const schema::FieldEntry& entry);

class PostingsSerializer {
 public:
  PostingsSerializer(Stream& output, schema::IndexRecordOption mode,
                     std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                     float average_fieldnorm);

  void new_term(std::uint32_t term_doc_freq, bool record_term_freq);
  void write_doc(std::uint32_t doc, std::uint32_t term_freq);
  IoResult<void> close_term(std::uint32_t doc_freq);
  void reset() {
    block_len_ = 0;
    last_doc_in_block_ = 0;
  }
  IoResult<void> close() { return output_.flush(); }

 private:
  void write_block();

  static constexpr std::size_t kBlockLen = wendrix_bitpacker::BitPacker4x::kBlockLen;

  Stream& output_;
  schema::IndexRecordOption mode_;
  std::uint32_t last_doc_in_block_ = 0;
  std::uint32_t docs_[kBlockLen];
  std::uint32_t term_freqs_[kBlockLen];
  std::size_t block_len_ = 0;
  std::vector<std::uint8_t> buffer_;
  SkipWriter skip_;
  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader_;
  float average_fieldnorm_;
  // The length norms of block-max scores depend on the field alone: built at the first term
  // that needs them; use_norms_ says whether the current term does.
  std::optional<query::Bm25Weight> bm25_weight_;
  bool use_norms_ = false;
  bool term_has_freq_ = false;
  wendrix_bitpacker::BitPacker4x packer_;
  std::uint32_t scratch_[kBlockLen];
  std::uint8_t out_[640];
};

class FieldSerializer {
 public:
  FieldSerializer(const FieldSerializer&) = delete;
  FieldSerializer(FieldSerializer&&) = default;

  // Terms come in strictly increasing byte order; the dictionary refuses any other.
  IoResult<void> new_term(std::span<const std::uint8_t> term, std::uint32_t term_doc_freq,
                          bool record_term_freq);
  // Docs strictly increase within a term; with positions, deltas holds term_freq values.
  void write_doc(std::uint32_t doc, std::uint32_t term_freq,
                 std::span<const std::uint32_t> position_deltas);
  IoResult<void> close_term();
  IoResult<void> close() &&;

 private:
  friend class InvertedIndexSerializer;
  FieldSerializer(termdict::TermDictionaryBuilder builder, Stream& idx, Stream* pos,
                  schema::IndexRecordOption mode,
                  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                  float average_fieldnorm);

  termdict::TermDictionaryBuilder term_dictionary_builder_;
  Stream& idx_;
  std::unique_ptr<PostingsSerializer> postings_;
  std::unique_ptr<positions::PositionSerializer> positions_;
  TermInfo current_term_info_;
  bool term_open_ = false;
  std::uint64_t postings_base_;
};

class InvertedIndexSerializer {
 public:
  // Over the segment's ".term", ".idx" and ".pos" files, already opened for writing.
  InvertedIndexSerializer(directory::WritePtr terms, directory::WritePtr postings,
                          directory::WritePtr positions, schema::Schema schema);

  // Each field once, and only fields of the schema.
  IoResult<FieldSerializer> new_field(schema::Field field, std::uint64_t total_num_tokens,
                                      std::optional<fieldnorm::FieldNormReader> fieldnorm_reader);
  IoResult<void> close() &&;

 private:
  directory::CompositeWrite terms_;
  directory::CompositeWrite postings_;
  directory::CompositeWrite positions_;
  schema::Schema schema_;
};

}  // namespace wendrix::postings
