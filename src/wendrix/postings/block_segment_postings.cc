/*
 * Walks a term's postings block by block, with skip_ saying where each block lies and how it is
 * packed. open() splits off the skip data and decodes the first block; advance() decodes the next
 * at once, while seek_block() only moves skip_ and leaves decoding to load_block(). Full blocks go
 * through load_packed() and the rest through load_tail(), and both fill docs_ in increasing order.
 * Any damage terminates skip_ and fills the unusable part of docs_ with END_OF_DOCS, so callers
 * see a normal end and must ask status() for the cause.
 */
#include "wendrix/postings/block_segment_postings.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "wendrix/postings/vint_reader.h"
#include "wendrix_common/vint.h"

namespace wendrix::postings {

using query::END_OF_DOCS;
using schema::IndexRecordOption;

wendrix_common::IoResult<BlockSegmentPostings> BlockSegmentPostings::open(
    std::uint32_t doc_freq, wendrix_common::OwnedBytes bytes, IndexRecordOption field_option,
    IndexRecordOption requested_option, std::uint32_t max_doc) {
  BlockSegmentPostings p;
  p.doc_freq_ = doc_freq;
  p.max_doc_ = max_doc;
  p.bytes_ = std::move(bytes);
  std::span<const std::uint8_t> all = p.bytes_.as_slice();
  std::span<const std::uint8_t> skip_data;
  IndexRecordOption skip_option = field_option;
  // With fewer than 128 documents there is no full block, so no skip length is stored and all
  // bytes are the tail.
  if (doc_freq < kBlockLen) {
    p.data_ = all;
  } else {
    std::size_t pos = 0;
    const std::optional<std::uint64_t> skip_len = read_vint_u64(all, pos);
    if (!skip_len.has_value()) {
      return std::unexpected(
          wendrix_common::IoError::invalid_data(wendrix_common::kVIntEndOfBuffer));
    }
    if (*skip_len > all.size() - pos) {
      return std::unexpected(wendrix_common::IoError::invalid_data(
          "skip data of " + std::to_string(*skip_len) + " bytes runs past the term's postings"));
    }
    skip_data = all.subspan(pos, *skip_len);
    p.data_ = all.subspan(pos + *skip_len);
    // Shorter than 8 bytes a block: written without freqs although the field has them.
    if (*skip_len < 8ull * (doc_freq / kBlockLen)) skip_option = IndexRecordOption::kBasic;
  }
  p.freq_handling_ = skip_option == IndexRecordOption::kBasic        ? FreqHandling::kAbsent
                     : requested_option == IndexRecordOption::kBasic ? FreqHandling::kSkipped
                                                                     : FreqHandling::kDecoded;
  p.skip_ = SkipReader(skip_data, doc_freq, skip_option);
  std::fill_n(p.docs_, kBlockLen, END_OF_DOCS);
  // A frequency of 1 stands in wherever frequencies are absent or not asked for, so freq() and the
  // scoring still have a value.
  std::fill_n(p.freqs_, kBlockLen, 1u);
  if (p.skip_.is_damaged()) p.damage_ = "damaged skip entry";
  p.load_block();
  return p;
}

Result<void> BlockSegmentPostings::status() const {
  if (!damage_.has_value()) return {};
  if (damage_is_corruption_) return std::unexpected(DataCorruption::comment_only(*damage_));
  return std::unexpected(wendrix_common::IoError::invalid_data(*damage_));
}

// Unlike fail(), keeps the i documents before the foreign one, and terminates skip_ so that no
// later block is reached.
void BlockSegmentPostings::end_before_foreign_doc(std::size_t i) {
  if (!damage_.has_value()) {
    damage_ = "postings name document " + std::to_string(docs_[i]) + ", the segment holds " +
              std::to_string(max_doc_) + " documents";
    damage_is_corruption_ = true;
  }
  skip_.terminate();
  std::fill(docs_ + i, docs_ + kBlockLen, END_OF_DOCS);
  doc_len_ = i;
  freq_len_ = std::min(freq_len_, i);
}

void BlockSegmentPostings::check_within_segment() {
  // Ids increase within a block: only its last one needs a look on the common path.
  if (doc_len_ == 0 || docs_[doc_len_ - 1] < max_doc_) return;
  // Stops by the block's last document at the latest, which is known to be too large. With
  // max_doc_ 100 and documents 40, 99, 130 it stops at 2 and two documents remain.
  std::size_t i = 0;
  while (docs_[i] < max_doc_) ++i;
  end_before_foreign_doc(i);
}

void BlockSegmentPostings::fail(std::string message) {
  if (!damage_.has_value()) damage_ = std::move(message);
  skip_.terminate();
  std::fill_n(docs_, kBlockLen, END_OF_DOCS);
  doc_len_ = 0;
  freq_len_ = 0;
  // Marked as loaded so that load_block() does not decode the damaged block again.
  loaded_ = true;
}

bool BlockSegmentPostings::load_packed() {
  const std::uint64_t offset = skip_.byte_offset();
  const std::size_t doc_bytes = std::size_t{skip_.doc_num_bits()} * 16;
  const std::size_t tf_bytes = std::size_t{skip_.tf_num_bits()} * 16;
  const bool decode_freqs = freq_handling_ == FreqHandling::kDecoded;
  // The offset is tested first, so the subtraction cannot wrap. Frequency bytes count only when
  // they will be read.
  if (offset > data_.size() || doc_bytes + (decode_freqs ? tf_bytes : 0) > data_.size() - offset) {
    fail("packed postings block runs past the term's bytes");
    return false;
  }
  std::uint32_t deltas[kBlockLen];
  packer_.decompress(data_.data() + offset, deltas, skip_.doc_num_bits());
  // Summed in 64 bits, so a damaged delta cannot wrap round to a small, plausible id.
  std::uint64_t doc = skip_.last_doc_in_previous_block();
  const std::uint64_t plus = skip_.is_delta_minus_one() ? 1 : 0;
  // A previous block of 0 means none with minus-one deltas: the first delta is the doc itself.
  const bool first = skip_.is_delta_minus_one() && doc == 0;
  const std::uint64_t previous = doc;
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    // Without the minus-one coding a delta of 0 repeats a document, as in a tail: only the
    // segment's first document may come as 0.
    if (plus == 0 && deltas[i] == 0 && (i > 0 || previous != 0)) {
      fail("damaged postings block");
      return false;
    }
    // With minus-one coding after document 10, deltas 0 and 2 give 11 and 14. In the first block,
    // deltas 5 and 0 give 5 and 6.
    doc = (i == 0 && first) ? deltas[0] : doc + deltas[i] + plus;
    docs_[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(doc, END_OF_DOCS));
    if (doc >= END_OF_DOCS) break;
  }
  // The skip entry names the block's last doc: a block that disagrees is damaged.
  if (doc != skip_.last_doc_in_block()) {
    fail("postings block does not end at its skip entry's last document");
    return false;
  }
  doc_len_ = kBlockLen;
  if (decode_freqs) {
    packer_.decompress(data_.data() + offset + doc_bytes, freqs_, skip_.tf_num_bits());
    // Frequencies follow the same coding as the documents: a stored 0 then means 1.
    if (skip_.is_delta_minus_one()) {
      for (std::size_t i = 0; i < kBlockLen; ++i) freqs_[i] += 1;
    }
    freq_len_ = kBlockLen;
  }
  return true;
}

bool BlockSegmentPostings::load_tail() {
  const std::uint32_t m = skip_.tail_len();
  // Entries past the tail must hold END_OF_DOCS, because seek() searches all of docs_ whatever
  // doc_len_ is.
  std::fill_n(docs_, kBlockLen, END_OF_DOCS);
  doc_len_ = 0;
  if (m == 0) return true;
  const std::uint64_t offset = skip_.byte_offset();
  if (offset > data_.size()) {
    fail("postings tail starts past the term's bytes");
    return false;
  }
  const std::span<const std::uint8_t> tail = data_.subspan(offset);
  std::size_t pos = 0;
  std::uint64_t doc = skip_.last_doc_in_previous_block();
  for (std::uint32_t i = 0; i < m; ++i) {
    const std::optional<std::uint32_t> delta = read_vint_u32(tail, pos);
    // A failed read adds 0 here and is caught by the check below, before anything is stored.
    doc += delta.value_or(0);
    // Deltas after the first are never 0; every doc stays below the end marker.
    if (!delta.has_value() || doc >= END_OF_DOCS ||
        (*delta == 0 && (i > 0 || skip_.last_doc_in_previous_block() != 0))) {
      fail("damaged postings tail");
      return false;
    }
    docs_[i] = static_cast<std::uint32_t>(doc);
  }
  doc_len_ = m;
  // The frequencies follow the last document delta, so pos already stands on the first of them; no
  // bytes left means the tail has none. They are plain VInts, with no 1 to add.
  if (freq_handling_ == FreqHandling::kDecoded && pos < tail.size()) {
    std::fill_n(freqs_, kBlockLen, END_OF_DOCS);
    for (std::uint32_t i = 0; i < m; ++i) {
      const std::optional<std::uint32_t> tf = read_vint_u32(tail, pos);
      if (!tf.has_value()) {
        fail("damaged postings tail frequencies");
        return false;
      }
      freqs_[i] = *tf;
    }
    freq_len_ = m;
  }
  return true;
}

void BlockSegmentPostings::load_block() {
  if (loaded_) return;
  ++blocks_decoded_;
  const bool decoded = skip_.is_packed() ? load_packed() : load_tail();
  // After a failure docs_ is already emptied, so only a decoded block is checked against max_doc_.
  if (decoded) check_within_segment();
  loaded_ = true;
}

void BlockSegmentPostings::advance() {
  if (!skip_.advance()) {
    fail("damaged skip entry");
    return;
  }
  loaded_ = false;
  block_max_score_cache_.reset();
  load_block();
}

// Moves without decoding, so a caller can ask block_max_score() first and pass over a block that
// cannot matter. If skip_ reports no move, the decoded block and the cached score stay valid.
void BlockSegmentPostings::seek_block(std::uint32_t target) {
  if (skip_.seek(target)) {
    if (skip_.is_damaged()) {
      fail("damaged skip entry");
      block_max_score_cache_.reset();
      return;
    }
    block_max_score_cache_.reset();
    loaded_ = false;
  }
}

std::size_t BlockSegmentPostings::seek(std::uint32_t target) {
  seek_block(target);
  load_block();
  std::size_t i = 0;
  // Binary search with a fixed number of steps, where all documents before i are below target. For
  // documents 10, 20, 30 and target 30, step 2 moves i to 2 and step 1 leaves it there. The steps
  // add up to 127, so entry 127 is returned without being looked at: the block must reach target
  // or be padded.
  for (std::size_t step : {64, 32, 16, 8, 4, 2, 1}) {
    if (docs_[i + step - 1] < target) i += step;
  }
  return i;
}

float BlockSegmentPostings::block_max_score(const fieldnorm::FieldNormReader& fieldnorms,
                                            const query::Bm25Weight& weight) {
  if (block_max_score_cache_.has_value()) return *block_max_score_cache_;
  // A full block's bound comes from its skip entry, so it needs no decoding.
  if (skip_.is_packed()) {
    const float score = weight.score(skip_.block_max_fieldnorm_id(), skip_.block_max_tf());
    block_max_score_cache_ = score;
    return score;
  }
  // tf / (tf + norm) never exceeds 1: the multiplier bounds what is not decoded or not normed.
  if (!loaded_) return weight.score_multiplier();
  float best = 0.0f;
  for (std::size_t i = 0; i < doc_len_; ++i) {
    const float score = docs_[i] < fieldnorms.num_docs()
                            ? weight.score(fieldnorms.id_of_doc(docs_[i]), freqs_[i])
                            : weight.score_multiplier();
    // The first score is taken whatever its sign. No comparison with NaN holds, so a NaN best is
    // replaced explicitly by the next score.
    if (i == 0 || score > best || std::isnan(best)) best = score;
  }
  block_max_score_cache_ = best;
  return best;
}

}  // namespace wendrix::postings
