#pragma once
// One skip entry per full block of 128 documents, little-endian:
//
//   u32 last doc of the block | u8 doc width | 0x40 (deltas coded minus one)
//   u8 tf width                                   (term has freqs)
//   u32 sum of the block's term freqs, mod 2^32   (term has freqs, field has positions)
//   u8 block-max fieldnorm id | u8 min(block-max tf, 255)   (term has freqs)
//
// Entries are 5, 8 or 12 bytes.

#include <cstdint>
#include <vector>

namespace wendrix::postings {

inline constexpr std::uint8_t kDeltaMinusOneFlag = 0x40;
inline constexpr std::uint8_t kWidthMask = 0x1F;

class SkipWriter {
 public:
  void write_doc(std::uint32_t last_doc, std::uint8_t doc_num_bits) {
    write_u32(last_doc);
    data_.push_back(static_cast<std::uint8_t>(doc_num_bits | kDeltaMinusOneFlag));
  }
  void write_term_freq(std::uint8_t tf_num_bits) { data_.push_back(tf_num_bits); }
  void write_total_term_freq(std::uint32_t tf_sum) { write_u32(tf_sum); }
  void write_blockwand_max(std::uint8_t fieldnorm_id, std::uint32_t term_freq) {
    data_.push_back(fieldnorm_id);
    data_.push_back(static_cast<std::uint8_t>(term_freq < 255 ? term_freq : 255));
  }
  const std::vector<std::uint8_t>& data() const { return data_; }
  void clear() { data_.clear(); }

 private:
  void write_u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> data_;
};

}  // namespace wendrix::postings
