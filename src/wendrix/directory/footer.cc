#include "wendrix/directory/footer.h"

#include <immintrin.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "base/json.h"
#include "base/thread.h"

namespace wendrix::directory {

using wendrix_common::Bytes;
using wendrix_common::FileSlice;
using wendrix_common::IoError;
using wendrix_common::IoErrorKind;
using wendrix_common::IoResult;

namespace {

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void append_u32_le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

base::json::Status decode_version(base::json::Reader& r, Version& v) {
  return r.read_struct("Version",
                       {base::json::field("major", v.major), base::json::field("minor", v.minor),
                        base::json::field("patch", v.patch),
                        base::json::field("index_format_version", v.index_format_version)});
}

IoResult<Footer> parse_footer(std::string_view text) {
  Footer footer;
  auto version = [&](base::json::Reader& r) { return decode_version(r, footer.version); };
  auto parsed = base::json::decode_text(text, [&](base::json::Reader& r) {
    return r.read_struct("Footer", {base::json::field_with("version", version),
                                    base::json::field("crc", footer.crc)});
  });
  if (!parsed) {
    const base::json::Error& e = parsed.error();
    return std::unexpected(IoError(
        e.is_eof() ? IoErrorKind::kUnexpectedEof : IoErrorKind::kInvalidData, e.to_string()));
  }
  return footer;
}

__attribute__((target("pclmul,sse4.1")))
// Folds 64 bytes at a time with carry-less multiplication, then reduces to 32 bits (Barrett).
// len >= 64 and a multiple of 16; crc is the register before the final inversion.
std::uint32_t
fold_pclmul(const std::uint8_t* buf, std::size_t len, std::uint32_t crc) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x0 = k1k2;
  buf += 64;
  len -= 64;
  while (len >= 64) {
    __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    __m128i y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    __m128i y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    __m128i y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
    buf += 64;
    len -= 64;
  }
  x0 = k3k4;
  __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
  x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x3), x5);
  x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
  x1 = _mm_xor_si128(_mm_xor_si128(x1, x4), x5);
  while (len >= 16) {
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    buf += 16;
    len -= 16;
  }
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  x0 = k5k0;
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  x0 = poly;
  x2 = _mm_and_si128(x1, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

std::atomic<bool> g_force_portable{false};

bool has_pclmul() {
  static const bool supported =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

}  // namespace

void Crc32::force_portable(bool is_forced) { g_force_portable.store(is_forced); }

void Crc32::update(Bytes bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t len = bytes.size();
  // zlib's table-driven CRC would cost more than the write itself on a fast file system.
  if (len >= 64 && has_pclmul() && !g_force_portable.load(std::memory_order_relaxed)) {
    const std::size_t folded = len & ~std::size_t{15};
    value_ = ~fold_pclmul(data, folded, ~value_);
    data += folded;
    len -= folded;
  }
  if (len > 0) value_ = static_cast<std::uint32_t>(crc32_z(value_, data, len));
}

std::string Footer::to_json() const {
  base::json::Writer w;
  w.begin_object();
  w.key("version");
  w.begin_object();
  w.member("major", version.major);
  w.member("minor", version.minor);
  w.member("patch", version.patch);
  w.member("index_format_version", version.index_format_version);
  w.end_object();
  w.member("crc", crc);
  w.end_object();
  return w.take();
}

bool Footer::is_compatible() const {
  return version.index_format_version >= 4 && version.index_format_version <= 7;
}

Incompatibility Footer::incompatibility() const {
  return {Incompatibility::FormatMismatch{VERSION, version}};
}

IoResult<std::pair<Footer, FileSlice>> Footer::extract_footer(const FileSlice& file) {
  const std::size_t len = file.len();
  if (len < 4) {
    return std::unexpected(IoError(
        IoErrorKind::kUnexpectedEof,
        "File corrupted. The file is smaller than 4 bytes (len=" + std::to_string(len) + ")."));
  }
  if (len < 8) return std::unexpected(IoError::unexpected_eof());
  auto tail = file.read_bytes_slice({len - 8, len});
  if (!tail) return std::unexpected(std::move(tail.error()));
  const std::uint32_t footer_len = read_u32_le(tail->data());
  const std::uint32_t magic = read_u32_le(tail->data() + 4);
  if (magic != kFooterMagicNumber) {
    return std::unexpected(IoError::invalid_data(
        "Footer magic byte mismatch. File corrupted or index was created using old an wendrix "
        "version which is not supported anymore. Please use wendrix 0.15 or above to recreate "
        "the index."));
  }
  if (footer_len > kFooterMaxLen) {
    return std::unexpected(IoError::invalid_data(
        "Footer seems invalid as it suggests a footer len of " + std::to_string(footer_len) +
        ". File is corrupted, or the index was created with a different & old version of "
        "wendrix."));
  }
  const std::size_t total = static_cast<std::size_t>(footer_len) + 8;
  if (len < total) {
    return std::unexpected(IoError(IoErrorKind::kUnexpectedEof,
                                   "File corrupted. The file is smaller than it's footer bytes "
                                   "(len=" +
                                       std::to_string(total) + ")."));
  }
  auto json = file.read_bytes_slice({len - total, len - 8});
  if (!json) return std::unexpected(std::move(json.error()));
  auto footer = parse_footer(json->as_string_view());
  if (!footer) return std::unexpected(std::move(footer.error()));
  auto body = file.slice_to(len - total);
  if (!body) return std::unexpected(std::move(body.error()));
  return std::pair<Footer, FileSlice>(std::move(*footer), std::move(*body));
}

wendrix_common::TerminatingWrite& FooterProxy::live_writer() {
  if (!writer_) base::stop_thread("footer writer used after it was terminated");
  return *writer_;
}

IoResult<std::size_t> FooterProxy::write(Bytes buf) {
  auto n = live_writer().write(buf);
  if (n) crc_.update(buf.first(std::min(*n, buf.size())));
  return n;
}

IoResult<void> FooterProxy::write_all(Bytes buf) {
  auto done = live_writer().write_all(buf);
  if (done) crc_.update(buf);
  return done;
}

IoResult<void> FooterProxy::flush() { return live_writer().flush(); }

IoResult<void> FooterProxy::terminate_ref(wendrix_common::AntiCallToken token) {
  std::unique_ptr<wendrix_common::TerminatingWrite> writer = std::move(writer_);
  if (!writer) base::stop_thread("footer writer terminated twice");
  std::string tail = Footer::with_crc(crc_.value()).to_json();
  const std::uint32_t json_len = static_cast<std::uint32_t>(tail.size());
  append_u32_le(tail, json_len);
  append_u32_le(tail, kFooterMagicNumber);
  if (auto done = writer->write_str(tail); !done) return done;
  return writer->terminate_ref(token);
}

}  // namespace wendrix::directory
