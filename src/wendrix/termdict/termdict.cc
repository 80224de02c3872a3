/*
 * Puts a 4-byte type code behind the transducer-backed dictionary and checks it on opening.
 * Building and reading are otherwise left to the inner fst_termdict classes: finish() completes
 * the inner dictionary before adding the code, and open() strips the code before passing the rest
 * on.
 */
#include "wendrix/termdict/termdict.h"

namespace wendrix::termdict {

using wendrix_common::IoError;
using wendrix_common::IoResult;

std::string debug_string(DictionaryType t) {
  switch (t) {
    case DictionaryType::Fst:
      return "Fst";
    case DictionaryType::SSTable:
      return "SSTable";
  }
  // Reached for a value that matches neither case, which then prints as its number.
  return std::to_string(static_cast<std::uint32_t>(t));
}

IoResult<TermDictionaryBuilder> TermDictionaryBuilder::create(
    std::unique_ptr<wendrix_common::Write> wtr) {
  auto inner = KV_TRY(fst_termdict::TermDictionaryBuilder::create(std::move(wtr)));
  return TermDictionaryBuilder(std::move(inner));
}

IoResult<std::unique_ptr<wendrix_common::Write>> TermDictionaryBuilder::finish() && {
  auto wtr = KV_TRY(std::move(inner_).finish());
  const auto code = static_cast<std::uint32_t>(kCurrentType);
  // Lowest byte first, whatever the machine's byte order; open() puts the code together the same
  // way.
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(code >> 8),
                                 static_cast<std::uint8_t>(code >> 16),
                                 static_cast<std::uint8_t>(code >> 24)};
  KV_TRY(wtr->write_all(bytes));
  return wtr;
}

IoResult<TermDictionary> TermDictionary::open(const wendrix_common::FileSlice& slice) {
  if (slice.len() < 4) return std::unexpected(IoError::unexpected_eof());
  auto [main, type_slice] = KV_TRY(slice.split_from_end(4));
  const auto type_bytes = KV_TRY(type_slice.read_bytes());
  const std::uint32_t code = std::uint32_t{type_bytes[0]} | std::uint32_t{type_bytes[1]} << 8 |
                             std::uint32_t{type_bytes[2]} << 16 | std::uint32_t{type_bytes[3]} << 24;
  // Tested apart from other foreign codes so that the message can name the type instead of showing
  // a bare number.
  if (code == static_cast<std::uint32_t>(DictionaryType::SSTable)) {
    return std::unexpected(IoError::other("Unsupported dictionary type, compiled wendrix with " +
                                          debug_string(kCurrentType) + ", but got " +
                                          debug_string(DictionaryType::SSTable)));
  }
  if (code != static_cast<std::uint32_t>(kCurrentType)) {
    return std::unexpected(
        IoError::other("Unsupported dictionary type, found " + std::to_string(code)));
  }
  auto inner = KV_TRY(fst_termdict::TermDictionary::open(main));
  return TermDictionary(std::make_shared<const fst_termdict::TermDictionary>(std::move(inner)));
}

TermDictionary TermDictionary::empty() {
  // Built on first use and then shared: each call returns a handle to the same immutable inner
  // dictionary, so further empty dictionaries parse nothing.
  static const auto shared =
      std::make_shared<const fst_termdict::TermDictionary>(fst_termdict::TermDictionary::empty());
  return TermDictionary(shared);
}

}  // namespace wendrix::termdict
