#pragma once
// Pre-tokenized text: a text with the tokens its producer chose, indexed as given (nothing is
// sorted or checked against the text).
//
// JSON form: {"text":"...","tokens":[{"offset_from":0,"offset_to":3,"position":0,"text":"...",
// "position_length":1},...]}, compact, keys in this order. Reading also takes keys in any order
// (all required, repeats rejected, unknown ones skipped) or arrays of the values in declared
// order ([text, tokens], [offset_from, offset_to, position, text, position_length]).
//
// Binary form: the JSON text's byte length as a VInt, then the JSON bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "wendrix_common/serialize.h"
#include "wendrix_tokenizer_api/token_json.h"
#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;

  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

base::json::Status decode_json(base::json::Reader& reader, PreTokenizedString& value);
void encode_json(base::json::Writer& writer, const PreTokenizedString& value);

// The whole text as one value, surrounded by nothing but whitespace.
base::Result<PreTokenizedString, base::json::Error> pre_tokenized_from_json(std::string_view json);
// Fails when a text is not valid UTF-8 and so cannot be written as JSON.
wendrix_common::IoResult<std::string> pre_tokenized_to_json(const PreTokenizedString& value);

// Streams the stored tokens exactly as stored, in stored order.
class PreTokenizedStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString value) : value_(std::move(value)) {}
  bool advance() override;
  const Token& token() const override;
  Token& token_mut() override;

 private:
  PreTokenizedString value_;
  std::int64_t current_ = -1;
};

}  // namespace wendrix::tokenizer

template <>
struct wendrix_common::BinarySerializable<wendrix::tokenizer::PreTokenizedString> {
  // Appends nothing and fails with "Failed to dump PreTokenizedString to json." when the value
  // cannot be written as JSON.
  static IoResult<void> serialize(const wendrix::tokenizer::PreTokenizedString& value, Write& w);
  // A malformed JSON text fails as invalid data carrying the JSON reader's error.
  static IoResult<wendrix::tokenizer::PreTokenizedString> deserialize(Bytes& in);
  static std::size_t num_bytes(const wendrix::tokenizer::PreTokenizedString& value);
};
