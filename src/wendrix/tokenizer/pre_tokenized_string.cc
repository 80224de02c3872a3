/*
 * Converts pre-tokenized text to and from JSON, wraps that JSON in the binary form, and replays
 * the stored tokens as a stream. The binary functions go through the JSON ones, so a value that
 * has no JSON text has no binary form either. An array at the top level is read here element by
 * element, while other input goes to the general JSON reader, which calls decode_json.
 */
#include "wendrix/tokenizer/pre_tokenized_string.h"

#include "base/text.h"
#include "base/thread.h"

namespace wendrix::tokenizer {

namespace json = base::json;

json::Status decode_json(json::Reader& reader, PreTokenizedString& value) {
  return reader.read_struct("PreTokenizedString",
                            {json::field("text", value.text), json::field("tokens", value.tokens)});
}

void encode_json(json::Writer& writer, const PreTokenizedString& value) {
  writer.begin_object();
  writer.member("text", value.text);
  writer.member("tokens", value.tokens);
  writer.end_object();
}

base::Result<PreTokenizedString, json::Error> pre_tokenized_from_json(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos || text[start] != '[') {
    return json::from_str<PreTokenizedString>(text);
  }
  // The array form: one longer than the record fails on its length, as a shorter one does,
  // rather than as trailing characters.
  json::Reader reader(text);
  PreTokenizedString value;
  std::size_t count = 0;
  // Surplus elements are skipped but still counted, so that the error can give the real length:
  // ["a",[],1] ends with count 3.
  KV_TRY(reader.read_seq("struct PreTokenizedString", [&](json::Reader& r) -> json::Status {
    switch (count++) {
      case 0:
        return json::decode(r, value.text);
      case 1:
        return json::decode(r, value.tokens);
      default:
        return r.skip();
    }
  }));
  // Too few elements: the text is parsed again from its start so that the general reader reports
  // the error, such as "invalid length 1" for ["a"].
  if (count < 2) return json::from_str<PreTokenizedString>(text);
  if (count > 2) {
    return std::unexpected(
        json::Error::invalid_length(count, "struct PreTokenizedString with 2 elements")
            .at(reader.position()));
  }
  // Runs after the length checks, so a wrong length is reported ahead of anything that follows the
  // array.
  KV_TRY(reader.finish());
  return value;
}

wendrix_common::IoResult<std::string> pre_tokenized_to_json(const PreTokenizedString& value) {
  // JSON holds Unicode text only; writing other bytes would produce a text no reader accepts.
  bool is_valid = base::is_valid_utf8(value.text);
  for (const Token& token : value.tokens) is_valid = is_valid && base::is_valid_utf8(token.text);
  if (!is_valid) {
    return std::unexpected(
        wendrix_common::IoError::other("Failed to dump PreTokenizedString to json."));
  }
  return json::to_string_compact(value);
}

// current_ starts at -1, so the first call lands on token 0. token() and token_mut() may be used
// only while the last call returned true.
bool PreTokenizedStream::advance() {
  ++current_;
  return current_ < static_cast<std::int64_t>(value_.tokens.size());
}

const Token& PreTokenizedStream::token() const {
  if (current_ < 0) {
    base::stop_thread("TokenStream not initialized. You should call advance() at least once.");
  }
  return value_.tokens[static_cast<std::size_t>(current_)];
}

Token& PreTokenizedStream::token_mut() {
  if (current_ < 0) {
    base::stop_thread("TokenStream not initialized. You should call advance() at least once.");
  }
  return value_.tokens[static_cast<std::size_t>(current_)];
}

}  // namespace wendrix::tokenizer

namespace wendrix_common {

using wendrix::tokenizer::PreTokenizedString;

IoResult<void> BinarySerializable<PreTokenizedString>::serialize(const PreTokenizedString& value,
                                                                 Write& w) {
  // The whole JSON text is built before w is touched, so a failure leaves the output as it was.
  std::string text = KV_TRY(wendrix::tokenizer::pre_tokenized_to_json(value));
  return BinarySerializable<std::string>::serialize(text, w);
}

IoResult<PreTokenizedString> BinarySerializable<PreTokenizedString>::deserialize(Bytes& in) {
  const std::string text = KV_TRY(BinarySerializable<std::string>::deserialize(in));
  auto value = wendrix::tokenizer::pre_tokenized_from_json(text);
  if (!value) return std::unexpected(IoError::invalid_data(value.error().to_string()));
  return std::move(*value);
}

// Has to agree with serialize(), so it renders the JSON just to measure it: 300 bytes of JSON need
// a 2-byte length, 302 in all. There is no error to return here, so a value that cannot be written
// counts as length 0.
std::size_t BinarySerializable<PreTokenizedString>::num_bytes(const PreTokenizedString& value) {
  auto text = wendrix::tokenizer::pre_tokenized_to_json(value);
  const std::size_t length = text ? text->size() : 0;
  return vint_len(length) + length;
}

}  // namespace wendrix_common
