#pragma once
// The transducer library's error: a format error or an I/O error of the sink.

#include <string>
#include <variant>

#include "wendrix_common/io_error.h"
#include "wendrix_fst/raw/error.h"

namespace wendrix_fst {

class Error {
 public:
  Error(raw::Error fst) : inner_(std::move(fst)) {}             // NOLINT: wraps
  Error(wendrix_common::IoError io) : inner_(std::move(io)) {}  // NOLINT: wraps

  bool is_fst() const { return std::holds_alternative<raw::Error>(inner_); }
  const raw::Error& fst() const { return std::get<raw::Error>(inner_); }
  const wendrix_common::IoError& io() const { return std::get<wendrix_common::IoError>(inner_); }

  std::string to_string() const { return is_fst() ? fst().to_string() : io().to_string(); }
  std::string debug_string() const {
    return is_fst() ? "Fst(" + fst().debug_string() + ")" : "Io(" + io().debug_string() + ")";
  }

 private:
  std::variant<raw::Error, wendrix_common::IoError> inner_;
};

namespace error {
using Error = wendrix_fst::Error;
}  // namespace error

}  // namespace wendrix_fst
