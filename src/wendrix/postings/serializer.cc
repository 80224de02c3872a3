/*
 * Writes a field's inverted index: a dictionary of terms, their postings and, if the field records
 * them, their positions. FieldSerializer takes new_term, then write_doc for each document, then
 * close_term, and notes the byte ranges the term occupies in the streams. PostingsSerializer packs
 * full blocks into a buffer as docs arrive, and writes skip data and buffer to the stream when the
 * term closes. InvertedIndexSerializer opens the fields over three composite files and closes
 * those files at the end.
 */
#include "wendrix/postings/serializer.h"

#include <functional>
#include <string>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix_common/vint.h"

namespace wendrix::postings {

using schema::IndexRecordOption;
using wendrix_bitpacker::BitPacker4x;
using wendrix_common::VInt;

namespace {

bool has_freqs(IndexRecordOption mode) { return mode != IndexRecordOption::kBasic; }
bool has_positions(IndexRecordOption mode) {
  return mode == IndexRecordOption::kWithFreqsAndPositions;
}

// Lets the term dictionary write into the composite's sub-file stream, which the composite
// keeps owning.
class BorrowedWrite final : public wendrix_common::Write {
 public:
  // Holds only a reference, so the stream must outlive the term dictionary builder that owns this
  // object.
  explicit BorrowedWrite(Stream& inner) : inner_(inner) {}
  IoResult<std::size_t> write(wendrix_common::Bytes buf) override { return inner_.write(buf); }
  IoResult<void> write_all(wendrix_common::Bytes buf) override { return inner_.write_all(buf); }
  IoResult<void> flush() override { return inner_.flush(); }

 private:
  Stream& inner_;
};

}  // namespace

// A text or JSON field without indexing options falls through to kBasic, as do the other field
// types.
IndexRecordOption record_option_of(const schema::FieldEntry& entry) {
  const schema::FieldType& type = entry.field_type();
  if (const auto* text = type.text_options(); text != nullptr && text->indexing) {
    return text->indexing->record;
  }
  if (const auto* json = type.json_object_options(); json != nullptr && json->indexing) {
    return json->indexing->record;
  }
  return IndexRecordOption::kBasic;
}

PostingsSerializer::PostingsSerializer(Stream& output, IndexRecordOption mode,
                                       std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                                       float average_fieldnorm)
    : output_(output),
      mode_(mode),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      average_fieldnorm_(average_fieldnorm) {}

// Decides per term whether frequencies are written and whether fieldnorms can rank the docs of a
// block. Both the field's mode and the caller must want frequencies; without them, or with no
// fieldnorms, use_norms_ stays false.
void PostingsSerializer::new_term(std::uint32_t term_doc_freq, bool record_term_freq) {
  use_norms_ = false;
  term_has_freq_ = has_freqs(mode_) && record_term_freq;
  if (!term_has_freq_ || !fieldnorm_reader_.has_value()) return;
  const std::uint32_t num_docs = fieldnorm_reader_->num_docs();
  if (num_docs == 0) return;
  // write_block reads only the weight's length norms, not the part that depends on the term's
  // frequency, so a weight already held serves later terms too.
  if (!bm25_weight_) {
    bm25_weight_ = query::Bm25Weight::for_one_term_without_explain(term_doc_freq, num_docs,
                                                                   average_fieldnorm_);
  } else {
    (void)query::Bm25Weight::idf(term_doc_freq, num_docs);  // the same check of the frequency
  }
  use_norms_ = true;
}

void PostingsSerializer::write_doc(std::uint32_t doc, std::uint32_t term_freq) {
  docs_[block_len_] = doc;
  term_freqs_[block_len_] = term_freq;
  // A block is written as soon as it fills, so close_term finds only a partial one, or none.
  if (++block_len_ == kBlockLen) write_block();
}

void PostingsSerializer::write_block() {
  // A previous block's last doc is at least 127, so 0 can stand for "no previous block".
  scratch_[0] = last_doc_in_block_ == 0 ? docs_[0] : docs_[0] - last_doc_in_block_ - 1;
  // Doc ids must rise strictly, so a gap is at least 1 and is stored less one: a first block
  // opening with docs 5, 6, 9 stores 5, 0, 2.
  for (std::size_t i = 1; i < kBlockLen; ++i) scratch_[i] = docs_[i] - docs_[i - 1] - 1;
  const std::uint8_t doc_bits = BitPacker4x::num_bits(scratch_);
  // A repeated doc id makes a gap of 0 - 1, which wraps to a full 32-bit value and stops the
  // thread here.
  if (doc_bits >= 32) {
    throw base::ThreadStop("bitwidth needs to be less than 32, but got " +
                           std::to_string(doc_bits));
  }
  const std::size_t doc_bytes = packer_.compress(scratch_, out_, doc_bits);
  // Updated only after the first gap was taken against the previous block's last doc.
  last_doc_in_block_ = docs_[kBlockLen - 1];
  skip_.write_doc(last_doc_in_block_, doc_bits);
  buffer_.insert(buffer_.end(), out_, out_ + doc_bytes);

  if (term_has_freq_) {
    std::uint32_t tf_sum = 0;
    for (std::size_t i = 0; i < kBlockLen; ++i) {
      // Stored less one as well, so a block where the term occurs once per doc packs at width 0.
      // The sum uses the true frequencies.
      scratch_[i] = term_freqs_[i] - 1;
      tf_sum += term_freqs_[i];
    }
    const std::uint8_t tf_bits = BitPacker4x::num_bits(scratch_);
    const std::size_t tf_bytes = packer_.compress(scratch_, out_, tf_bits);
    buffer_.insert(buffer_.end(), out_, out_ + tf_bytes);
    skip_.write_term_freq(tf_bits);
    // The sum is also the number of position deltas the block's docs own, since
    // FieldSerializer::write_doc insists that the two counts agree.
    if (has_positions(mode_)) skip_.write_total_term_freq(tf_sum);

    std::uint8_t best_id = 0;
    std::uint32_t best_tf = 0;
    // Finds the pair of fieldnorm id and frequency with the highest tf / (tf + norm). The largest
    // frequency need not win: tf 3 with norm 1 gives 0.75, while tf 4 with norm 4 gives 0.5.
    // Without norms the pair stays 0, 0.
    if (use_norms_ && fieldnorm_reader_.has_value()) {
      const auto& norms = bm25_weight_->length_norms();
      float best_value = -1.0f;
      for (std::size_t i = 0; i < kBlockLen; ++i) {
        const std::uint8_t id = fieldnorm_reader_->id_of_doc(docs_[i]);
        const float tf = static_cast<float>(term_freqs_[i]);
        const float value = tf / (tf + norms[id]);
        // Among equal values the later pair wins.
        if (i == 0 || !(best_value > value)) {
          best_value = value;
          best_id = id;
          best_tf = term_freqs_[i];
        }
      }
    }
    skip_.write_blockwand_max(best_id, best_tf);
  }
  block_len_ = 0;
}

// Flushes the partial block and then writes the whole term. doc_freq must equal the number of docs
// written, since it decides whether skip data is put out.
IoResult<void> PostingsSerializer::close_term(std::uint32_t doc_freq) {
  if (block_len_ > 0) {
    std::uint32_t prev = last_doc_in_block_;
    for (std::size_t i = 0; i < block_len_; ++i) {
      // Unlike in a packed block, gaps and frequencies are stored here without subtracting one:
      // after a last doc of 127, docs 130 and 133 become 3 and 3. The gaps all come first, then
      // the frequencies.
      VInt{docs_[i] - prev}.serialize_into_vec(buffer_);
      prev = docs_[i];
    }
    if (term_has_freq_) {
      for (std::size_t i = 0; i < block_len_; ++i) VInt{term_freqs_[i]}.serialize_into_vec(buffer_);
    }
    block_len_ = 0;
  }
  // A term with less than one full block gets no skip length at all, so a reader needs doc_freq to
  // know how the term's bytes begin.
  if (doc_freq >= kBlockLen) {
    KV_TRY(VInt{skip_.data().size()}.serialize(output_));
    KV_TRY(output_.write_all(skip_.data()));
  }
  // The blocks wait in buffer_ until now because the skip data, complete only at the end of the
  // term, goes in front of them.
  KV_TRY(output_.write_all(buffer_));
  skip_.clear();
  buffer_.clear();
  use_norms_ = false;
  return {};
}

// new_field has already written the token count to idx when this runs, so postings_base_ lies just
// past it and the terms' postings ranges count from there. A null pos means the field keeps no
// positions.
FieldSerializer::FieldSerializer(termdict::TermDictionaryBuilder builder, Stream& idx, Stream* pos,
                                 IndexRecordOption mode,
                                 std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                                 float average_fieldnorm)
    : term_dictionary_builder_(std::move(builder)),
      idx_(idx),
      postings_(std::make_unique<PostingsSerializer>(idx, mode, std::move(fieldnorm_reader),
                                                     average_fieldnorm)),
      positions_(pos != nullptr ? std::make_unique<positions::PositionSerializer>(*pos) : nullptr),
      postings_base_(idx.written_bytes()) {}

IoResult<void> FieldSerializer::new_term(std::span<const std::uint8_t> term,
                                         std::uint32_t term_doc_freq, bool record_term_freq) {
  if (term_open_)
    throw base::ThreadStop("Called new_term, while the previous term was not closed.");
  term_open_ = true;
  postings_->reset();
  // Both ranges start out empty at the current stream ends; close_term moves their ends once the
  // term's bytes are written.
  const std::uint64_t postings_at = idx_.written_bytes() - postings_base_;
  const std::uint64_t positions_at = positions_ ? positions_->written_bytes() : 0;
  current_term_info_ = TermInfo{0, {postings_at, postings_at}, {positions_at, positions_at}};
  KV_TRY(term_dictionary_builder_.add_key(term));
  postings_->new_term(term_doc_freq, record_term_freq);
  return {};
}

void FieldSerializer::write_doc(std::uint32_t doc, std::uint32_t term_freq,
                                std::span<const std::uint32_t> position_deltas) {
  ++current_term_info_.doc_freq;
  postings_->write_doc(doc, term_freq);
  if (positions_) {
    // A doc recorded without frequencies comes with 0 and an empty span, which passes this check.
    if (position_deltas.size() != term_freq) {
      throw base::ThreadStop("position delta count " + std::to_string(position_deltas.size()) +
                             " differs from term freq " + std::to_string(term_freq));
    }
    positions_->append_deltas(position_deltas);
  }
}

IoResult<void> FieldSerializer::close_term() {
  // Lets close call this whether or not a term is open, including for a field without terms.
  if (!term_open_) return {};
  KV_TRY(postings_->close_term(current_term_info_.doc_freq));
  // Must follow the postings flush above, since until then the term's bytes are not in the stream.
  current_term_info_.postings_range.end = idx_.written_bytes() - postings_base_;
  if (positions_) {
    KV_TRY(positions_->close_term());
    current_term_info_.positions_range.end = positions_->written_bytes();
  }
  // Completes the entry whose key new_term added, so keys and infos alternate in the dictionary
  // builder.
  KV_TRY(term_dictionary_builder_.add_term_info(current_term_info_));
  term_open_ = false;
  return {};
}

// Closes the open term first, as that still writes to postings, positions and dictionary.
IoResult<void> FieldSerializer::close() && {
  KV_TRY(close_term());
  if (positions_) KV_TRY(positions_->close());
  KV_TRY(postings_->close());
  KV_TRY(std::move(term_dictionary_builder_).finish());
  return {};
}

InvertedIndexSerializer::InvertedIndexSerializer(directory::WritePtr terms,
                                                 directory::WritePtr postings,
                                                 directory::WritePtr positions,
                                                 schema::Schema schema)
    : terms_(directory::CompositeWrite::wrap(std::move(terms))),
      postings_(directory::CompositeWrite::wrap(std::move(postings))),
      positions_(directory::CompositeWrite::wrap(std::move(positions))),
      schema_(std::move(schema)) {}

IoResult<FieldSerializer> InvertedIndexSerializer::new_field(
    schema::Field field, std::uint64_t total_num_tokens,
    std::optional<fieldnorm::FieldNormReader> fieldnorm_reader) {
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  Stream& term_stream = terms_.for_field(field.id);
  Stream& idx_stream = postings_.for_field(field.id);
  Stream& pos_stream = positions_.for_field(field.id);
  const IndexRecordOption mode = record_option_of(entry);

  std::uint8_t tokens[8];
  // Least significant byte first: 300 tokens are written as 44, 1 and six zeros.
  for (int i = 0; i < 8; ++i) tokens[i] = static_cast<std::uint8_t>(total_num_tokens >> (8 * i));
  KV_TRY(idx_stream.write_all(tokens));

  float average_fieldnorm = 0.0f;
  if (fieldnorm_reader.has_value()) {
    // With zero docs this quotient is meaningless, but PostingsSerializer::new_term returns before
    // using it.
    average_fieldnorm =
        static_cast<float>(total_num_tokens) / static_cast<float>(fieldnorm_reader->num_docs());
  }
  termdict::TermDictionaryBuilder builder =
      KV_TRY(termdict::TermDictionaryBuilder::create(std::make_unique<BorrowedWrite>(term_stream)));
  return FieldSerializer(std::move(builder), idx_stream,
                         has_positions(mode) ? &pos_stream : nullptr, mode,
                         std::move(fieldnorm_reader), average_fieldnorm);
}

// Each close ends in a data sync of its file: the three wait on the disk together.
IoResult<void> InvertedIndexSerializer::close() && {
  // Each closure assigns only its own result, so the three share no variable they write.
  IoResult<void> terms, postings, positions;
  const std::function<void()> closes[] = {
      [&] { terms = std::move(terms_).close(); },
      [&] { postings = std::move(postings_).close(); },
      [&] { positions = std::move(positions_).close(); },
  };
  base::run_together(closes);
  // By now all three closes have been started together, so one failure does not keep the others
  // from running; the first error in this order is the one returned.
  KV_TRY(terms);
  KV_TRY(postings);
  KV_TRY(positions);
  return {};
}

}  // namespace wendrix::postings
