/*
 * Turns the tokens of a text value into terms for the index, and picks the writer class that
 * matches how much a field records. index_text builds each term in the caller's buffer and hands
 * it to subscribe with its document and position, while the two factories fix the recorder type,
 * one for JSON fields and one for the others.
 */
#include "wendrix/postings/postings_writer.h"

#include <algorithm>

#include "wendrix_common/log.h"

namespace wendrix::postings {

void warn_token_too_long(std::size_t len) {
  wendrix_common::log::warn("wendrix::postings::postings_writer",
                            "A token exceeding MAX_TOKEN_LEN (" + std::to_string(len) + ">" +
                                std::to_string(MAX_TOKEN_LEN) +
                                ") was dropped. Search for MAX_TOKEN_LEN in the documentation "
                                "for more information.");
}

// Value bytes already in term_buffer, such as a path, stay in front of each token and are all that
// remains afterwards. Tokens over the length limit are neither counted nor indexed; the rest keep
// their positions.
ArenaResult<void> PostingsWriter::index_text(std::uint32_t doc,
                                             wendrix_tokenizer_api::TokenStream& stream,
                                             IndexingTerm& term_buffer, IndexingContext& ctx,
                                             IndexingPosition& position) {
  const std::size_t prefix = term_buffer.value_len();
  std::uint32_t end = position.end_position;
  std::uint32_t count = 0;
  ArenaResult<void> result;
  // The stream cannot be stopped: after a failure the remaining tokens are passed over.
  stream.process([&](const wendrix_tokenizer_api::Token& token) {
    if (!result) return;
    if (token.text.size() > MAX_TOKEN_LEN) {
      warn_token_too_long(token.text.size());
      return;
    }
    term_buffer.truncate_value_bytes(prefix);
    term_buffer.append_bytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(token.text.data()), token.text.size()));
    const auto start = static_cast<std::uint32_t>(position.end_position + token.position);
    end = std::max(end, static_cast<std::uint32_t>(start + token.position_length));
    result = subscribe(doc, start, term_buffer, ctx);
    ++count;
  });
  // The extra 1 leaves a gap before the next value, so phrases do not run across: two tokens at 0
  // and 1, each of length 1, give 3. A value without tokens also moves on by 1.
  position.end_position = end + 1;
  position.token_count += count;
  term_buffer.truncate_value_bytes(prefix);
  return result;
}

std::unique_ptr<PostingsWriter> json_postings_writer_for(schema::IndexRecordOption option) {
  switch (option) {
    case schema::IndexRecordOption::kBasic:
      return std::make_unique<JsonPostingsWriter<DocIdRecorder>>();
    case schema::IndexRecordOption::kWithFreqs:
      return std::make_unique<JsonPostingsWriter<TermFrequencyRecorder>>();
    case schema::IndexRecordOption::kWithFreqsAndPositions:
      return std::make_unique<JsonPostingsWriter<TfAndPositionRecorder>>();
  }
  // Reached only by a value outside the enum, which is treated as kBasic.
  return std::make_unique<JsonPostingsWriter<DocIdRecorder>>();
}

std::unique_ptr<PostingsWriter> postings_writer_for(schema::IndexRecordOption option) {
  switch (option) {
    case schema::IndexRecordOption::kBasic:
      return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
    case schema::IndexRecordOption::kWithFreqs:
      return std::make_unique<SpecializedPostingsWriter<TermFrequencyRecorder>>();
    case schema::IndexRecordOption::kWithFreqsAndPositions:
      return std::make_unique<SpecializedPostingsWriter<TfAndPositionRecorder>>();
  }
  return std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>();
}

}  // namespace wendrix::postings
