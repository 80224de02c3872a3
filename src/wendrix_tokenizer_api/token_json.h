#pragma once
// The JSON form of a Token: an object with the keys "offset_from", "offset_to", "position",
// "text", "position_length" (written in this order), or an array of the five values in this
// order. Every key is required; unknown keys are skipped.

#include "base/json.h"
#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix_tokenizer_api {

base::json::Status decode_json(base::json::Reader& reader, Token& token);
void encode_json(base::json::Writer& writer, const Token& token);

}  // namespace wendrix_tokenizer_api
