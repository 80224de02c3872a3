/*
 * Makes library errors into the engine kind and gives each kind its display text, with a prefix
 * only for the rebuild and engine kinds.
 */
#include "kvoril_fts/error.h"

#include "wendrix/error.h"

namespace kvoril_fts {

FtsError FtsError::from_engine(const wendrix::WendrixError& error) {
  return engine(error.to_string());
}

std::string FtsError::to_string() const {
  switch (kind_) {
    case Kind::kInvalid:
    case Kind::kUnsupported:
      return message_;
    case Kind::kNeedsRebuild:
      return "search index needs rebuild: " + message_;
    case Kind::kEngine:
      return "search engine error: " + message_;
  }
  return message_;
}

}  // namespace kvoril_fts
