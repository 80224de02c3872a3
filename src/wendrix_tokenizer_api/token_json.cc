/*
 * Maps a Token to and from JSON with one list of keys per direction; the two must stay in step, or
 * a token may not survive the round trip.
 */
#include "wendrix_tokenizer_api/token_json.h"

namespace wendrix_tokenizer_api {

base::json::Status decode_json(base::json::Reader& reader, Token& token) {
  namespace json = base::json;
  // The array form takes its values in this order, so reordering the fields changes which value
  // lands where.
  return reader.read_struct(
      "Token",
      {json::field("offset_from", token.offset_from), json::field("offset_to", token.offset_to),
       json::field("position", token.position), json::field("text", token.text),
       json::field("position_length", token.position_length)});
}

void encode_json(base::json::Writer& writer, const Token& token) {
  writer.begin_object();
  writer.member("offset_from", token.offset_from);
  writer.member("offset_to", token.offset_to);
  writer.member("position", token.position);
  writer.member("text", token.text);
  writer.member("position_length", token.position_length);
  writer.end_object();
}

}  // namespace wendrix_tokenizer_api
