/*
 * Joins a transducer and a term info store into one dictionary, with the term ordinal as the link
 * between them. The builder numbers keys as they are inserted and collects term infos separately;
 * finish() then writes the store behind the transducer, followed by a 12-byte trailer. open()
 * works backwards from that trailer to cut the two parts apart. Lookups go from key to ordinal in
 * the transducer and from ordinal to TermInfo in the store, so keys and term infos must be added
 * in the same order.
 */
#include "wendrix/termdict/fst_termdict/termdict.h"

#include <string>

#include "base/thread.h"
#include "wendrix_common/le_bytes.h"

namespace wendrix::termdict::fst_termdict {
namespace {

using wendrix_common::put_le;
using wendrix_common::IoError;
using wendrix_common::IoErrorKind;
using wendrix_common::IoResult;

// Assembles the value byte by byte, lowest first: 01 02 00 00 reads as 513. The span must hold at
// least sizeof(T) bytes.
template <class T>
T get_le(std::span<const std::uint8_t> p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{p[i]} << (8 * i));
  return v;
}

// Forwards to a writer it does not own, so the counting writer can be dropped afterwards.
class Borrowed final : public wendrix_common::Write {
 public:
  explicit Borrowed(wendrix_common::Write& inner) : inner_(inner) {}
  IoResult<std::size_t> write(wendrix_common::Bytes buf) override { return inner_.write(buf); }
  IoResult<void> write_all(wendrix_common::Bytes buf) override { return inner_.write_all(buf); }
  IoResult<void> flush() override { return inner_.flush(); }

 private:
  wendrix_common::Write& inner_;
};

}  // namespace

IoError fst_error_to_io(const wendrix_fst::Error& e) {
  // An error that already wraps an I/O error is passed on with its own kind; only the transducer's
  // own errors become kind Other.
  if (!e.is_fst()) return e.io();
  return IoError::other(e.to_string());
}

IoResult<TermDictionaryBuilder> TermDictionaryBuilder::create(
    std::unique_ptr<wendrix_common::Write> wtr) {
  auto builder = wendrix_fst::raw::Builder::new_type(std::move(wtr));
  if (!builder) return std::unexpected(fst_error_to_io(builder.error()));
  return TermDictionaryBuilder(std::move(*builder));
}

IoResult<void> TermDictionaryBuilder::add_key(std::span<const std::uint8_t> key) {
  auto inserted = fst_builder_.insert(key, term_ord_);
  if (!inserted) return std::unexpected(fst_error_to_io(inserted.error()));
  // Advances only after a successful insert, so a refused key uses up no ordinal and the next one
  // still matches its place in the store.
  ++term_ord_;
  return {};
}

IoResult<std::unique_ptr<wendrix_common::Write>> TermDictionaryBuilder::finish() && {
  // The transducer has to be completed before the store is written, because both go to the same
  // writer and the store follows it.
  auto wtr = std::move(fst_builder_).into_inner();
  if (!wtr) return std::unexpected(fst_error_to_io(wtr.error()));
  std::unique_ptr<wendrix_common::Write> out = std::move(*wtr);
  // Counting begins here, after the transducer, so written_bytes() is the store's length alone.
  // The trailer goes straight to out and is not counted.
  wendrix_common::CountingWriter<Borrowed> counting{Borrowed(*out)};
  KV_TRY(store_writer_.serialize(counting));
  std::vector<std::uint8_t> trailer;
  put_le<std::uint64_t>(trailer, counting.written_bytes());
  put_le<std::uint32_t>(trailer, kFstVersion);
  KV_TRY(out->write_all(trailer));
  return out;
}

IoResult<TermDictionary> TermDictionary::open(const wendrix_common::FileSlice& slice) {
  // The trailer is 8 bytes of store length and 4 bytes of version.
  if (slice.len() < 12) return std::unexpected(IoError::unexpected_eof());
  auto [main, footer_slice] = KV_TRY(slice.split_from_end(12));
  const auto footer = KV_TRY(footer_slice.read_bytes());
  const auto store_len = get_le<std::uint64_t>(footer.as_slice());
  const auto version = get_le<std::uint32_t>(footer.as_slice().subspan(8));
  if (version != kFstVersion) {
    return std::unexpected(IoError::other("Unsupported fst version, expected 1, found " +
                                          std::to_string(version)));
  }
  // Keeps the subtraction below from wrapping. In a 200-byte slice with a store length of 60, main
  // is 188 bytes, the transducer takes the first 128 and the store the last 60.
  if (store_len > main.len()) {
    return std::unexpected(IoError::invalid_data("term info store runs before the dictionary"));
  }
  auto [fst_slice, store_slice] = KV_TRY(main.split(main.len() - store_len));
  auto fst_bytes = KV_TRY(fst_slice.read_bytes());
  auto fst = wendrix_fst::raw::Fst::open(std::move(fst_bytes));
  if (!fst) {
    return std::unexpected(
        IoError::invalid_data("Fst data is corrupted: " + fst.error().debug_string()));
  }
  auto store = KV_TRY(TermInfoStore::open(store_slice));
  return TermDictionary(std::move(*fst), std::move(store));
}

TermDictionary TermDictionary::empty() {
  auto dict = open(wendrix_common::FileSlice(EMPTY_TERM_DICT_FILE()));
  // The bytes are built by this same code, so a failure to open them is not reported to the caller
  // as an error but stops the thread.
  if (!dict) base::stop_thread("empty term dictionary does not open: " + dict.error().to_string());
  return std::move(*dict);
}

IoResult<std::optional<std::uint64_t>> TermDictionary::term_ord(
    std::span<const std::uint8_t> key) const {
  auto found = fst_.get(key);
  if (!found) {
    return std::unexpected(
        IoError::invalid_data("Fst data is corrupted: " + found.error().debug_string()));
  }
  return *found;
}

IoResult<std::optional<TermInfo>> TermDictionary::get(std::span<const std::uint8_t> key) const {
  const auto ord = KV_TRY(term_ord(key));
  if (!ord) return std::nullopt;
  // An absent key has already returned nothing; an ordinal the store does not hold is an error,
  // not an absence.
  return KV_TRY(store_.get(*ord));
}

const wendrix_common::OwnedBytes& EMPTY_TERM_DICT_FILE() {
  // A function-local static: concurrent first users wait for the one that builds it.
  static const wendrix_common::OwnedBytes bytes = [] {
    auto builder = TermDictionaryBuilder::create(std::make_unique<wendrix_common::VecWriter>());
    if (!builder) base::stop_thread("empty term dictionary: " + builder.error().to_string());
    auto wtr = std::move(*builder).finish();
    if (!wtr) base::stop_thread("empty term dictionary: " + wtr.error().to_string());
    // The cast relies on finish() handing back the very writer given to create(), which is a
    // VecWriter.
    auto& vec = static_cast<wendrix_common::VecWriter&>(**wtr);
    return wendrix_common::OwnedBytes(std::move(vec).take());
  }();
  return bytes;
}

}  // namespace wendrix::termdict::fst_termdict
