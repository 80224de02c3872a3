/*
 * Writes the payload by joining strings and reads it back through the shared JSON reader.
 */
#include "kvoril_fts/watermark.h"

#include "base/json.h"

namespace kvoril_fts {

std::string Watermark::to_json() const {
  return "{\"physical\":" + std::to_string(physical) + ",\"logical\":" + std::to_string(logical) +
         "}";
}

base::Result<Watermark, std::string> Watermark::from_json(std::string_view text) {
  Watermark w;
  auto status = base::json::decode_text(text, [&](base::json::Reader& r) {
    return r.read_struct("Watermark", {base::json::field("physical", w.physical),
                                       base::json::field("logical", w.logical)});
  });
  // Checked before w is returned, so a stamp from a refused text never reaches the caller.
  if (!status) return std::unexpected(status.error().to_string());
  return w;
}

}  // namespace kvoril_fts
