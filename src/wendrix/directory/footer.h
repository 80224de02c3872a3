#pragma once
// The file footer that ends every file written through the managed directory.
//
//   | body         | n bytes | what was written through the stream                  |
//   | footer JSON  | L bytes | compact UTF-8 JSON, keys in this order:              |
//   |              |         | {"version":{"major":0,"minor":26,"patch":1,          |
//   |              |         |  "index_format_version":7},"crc":N}                  |
//   | footer len   | 4 bytes | L, u32 little-endian (at most 50000 on reading)      |
//   | magic        | 4 bytes | 1337, u32 little-endian: 39 05 00 00                 |
//
// crc is the standard CRC-32 (zlib; reflected 0xEDB88320, init and final xor 0xFFFFFFFF) of the
// body only. An empty body gives an 85-byte file.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/crc32.h"
#include "wendrix/error.h"
#include "wendrix/version.h"
#include "wendrix_common/file_slice.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"

namespace wendrix::directory {

inline constexpr std::uint32_t kFooterMagicNumber = 1337;
inline constexpr std::uint32_t kFooterMaxLen = 50000;

struct Footer {
  Version version;
  std::uint32_t crc = 0;

  static Footer with_crc(std::uint32_t crc) { return {VERSION, crc}; }

  // The compact JSON form above.
  std::string to_json() const;
  // Index format versions 4 to 7 are readable; major, minor and patch are not looked at.
  bool is_compatible() const;
  // The refusal of an incompatible footer, as the managed directory reports it.
  Incompatibility incompatibility() const;

  // Checks and parses the footer at the end of file; gives it with the body slice. The CRC is
  // not checked here.
  static wendrix_common::IoResult<std::pair<Footer, wendrix_common::FileSlice>> extract_footer(
      const wendrix_common::FileSlice& file);

  bool operator==(const Footer&) const = default;
};

// Passes bytes to the wrapped writer while computing their CRC-32, and appends the footer when
// terminated. Using it after termination stops the thread.
class FooterProxy final : public wendrix_common::TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<wendrix_common::TerminatingWrite> writer)
      : writer_(std::move(writer)) {}

  wendrix_common::IoResult<std::size_t> write(wendrix_common::Bytes buf) override;
  wendrix_common::IoResult<void> write_all(wendrix_common::Bytes buf) override;
  wendrix_common::IoResult<void> flush() override;
  wendrix_common::IoResult<void> terminate_ref(wendrix_common::AntiCallToken token) override;

 private:
  wendrix_common::TerminatingWrite& live_writer();

  base::Crc32 crc_;
  std::unique_ptr<wendrix_common::TerminatingWrite> writer_;
};

}  // namespace wendrix::directory
