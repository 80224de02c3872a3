/*
 * Writes and reads the footer laid out in the header. On the write side, FooterProxy forwards
 * bytes to the wrapped writer, feeds the accepted ones to a CRC-32, and at termination appends
 * JSON, length and magic as one string. On the read side, extract_footer works backwards from the
 * end of the file: the last 8 bytes give the length and the magic, the length locates the JSON,
 * and what precedes it becomes the body slice. Both sides must agree on the JSON field names and
 * on the byte order of the u32 helpers.
 */
#include "wendrix/directory/footer.h"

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

// The bytes are widened to unsigned before shifting, so p[3] << 24 cannot overflow a signed int.
// For example 39 05 00 00 gives 57 + 5 * 256 = 1337. The caller must provide four readable bytes.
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
  // Captures footer by reference, so decoding fills it in place; it is handed out only if the
  // whole text parsed.
  auto version = [&](base::json::Reader& r) { return decode_version(r, footer.version); };
  auto parsed = base::json::decode_text(text, [&](base::json::Reader& r) {
    return r.read_struct("Footer", {base::json::field_with("version", version),
                                    base::json::field("crc", footer.crc)});
  });
  if (!parsed) {
    const base::json::Error& e = parsed.error();
    // Text that stops in the middle of the JSON counts as an early end of file, while complete
    // text with a missing or repeated field is invalid data.
    return std::unexpected(IoError(
        e.is_eof() ? IoErrorKind::kUnexpectedEof : IoErrorKind::kInvalidData, e.to_string()));
  }
  return footer;
}

}  // namespace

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
  // Lengths 4 to 7 pass the check above but cannot hold both the length and the magic. Without
  // this return, len - 8 would wrap around, because len is unsigned.
  if (len < 8) return std::unexpected(IoError::unexpected_eof());
  auto tail = file.read_bytes_slice({len - 8, len});
  if (!tail) return std::unexpected(std::move(tail.error()));
  const std::uint32_t footer_len = read_u32_le(tail->data());
  const std::uint32_t magic = read_u32_le(tail->data() + 4);
  // Checked before the length: if the magic is wrong, the four bytes in front of it need not be a
  // length at all.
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
  // At most 50008 after the check above. In an 85-byte file with footer_len 77, total is 85, the
  // JSON is bytes 0 to 77 and the body slice is empty.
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
  // After a short write only the accepted prefix is counted; the caller offers the rest again, and
  // counting it now would put it in the CRC twice.
  if (n) crc_.update(buf.first(std::min(*n, buf.size())));
  return n;
}

IoResult<void> FooterProxy::write_all(Bytes buf) {
  auto done = live_writer().write_all(buf);
  // After a failure it is unknown how many bytes got through, so the CRC is left as it was.
  if (done) crc_.update(buf);
  return done;
}

IoResult<void> FooterProxy::flush() { return live_writer().flush(); }

IoResult<void> FooterProxy::terminate_ref(wendrix_common::AntiCallToken token) {
  // Moving the writer out first makes the proxy unusable from here on, even when writing the
  // footer fails.
  std::unique_ptr<wendrix_common::TerminatingWrite> writer = std::move(writer_);
  if (!writer) base::stop_thread("footer writer terminated twice");
  std::string tail = Footer::with_crc(crc_.value()).to_json();
  // Measured before the two integers are appended, so that it covers the JSON alone.
  const std::uint32_t json_len = static_cast<std::uint32_t>(tail.size());
  append_u32_le(tail, json_len);
  append_u32_le(tail, kFooterMagicNumber);
  // Sent straight to the wrapped writer, so the footer bytes stay out of the CRC.
  if (auto done = writer->write_str(tail); !done) return done;
  return writer->terminate_ref(token);
}

}  // namespace wendrix::directory
