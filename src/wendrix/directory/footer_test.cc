/*
 * Exercises the footer from both ends. write_with_footer sends a body through a buffer and a
 * FooterProxy into a MemoryFile, which yields the exact bytes a finished file holds; file_of
 * instead glues body, JSON, length and magic together by hand, so tests can build files the writer
 * would not produce. Both kinds are then fed to Footer::extract_footer, and the split or the error
 * is compared with the expected one. The last test looks at version compatibility without any
 * file.
 */
#include "wendrix/directory/footer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wendrix::directory {
namespace {

using wendrix_common::Bytes;
using wendrix_common::FileSlice;
using wendrix_common::IoErrorKind;
using wendrix_common::IoResult;

// A file in memory that accepts at most `per_write` bytes per write call.
class MemoryFile final : public wendrix_common::TerminatingWrite {
 public:
  // Both pointers are borrowed: the vector and the flag must outlive this object. They belong to
  // the caller so that the results can still be read after the writer chain has been consumed.
  MemoryFile(std::vector<std::uint8_t>* out, std::size_t per_write, bool* terminated)
      : out_(out), per_write_(per_write), terminated_(terminated) {}
  IoResult<std::size_t> write(Bytes buf) override {
    // Accepting less than was offered is a legal short write, and it forces the layers above to
    // cope with partial progress.
    const std::size_t n = std::min(per_write_, buf.size());
    out_->insert(out_->end(), buf.begin(), buf.begin() + n);
    return n;
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref(wendrix_common::AntiCallToken) override {
    *terminated_ = true;
    return {};
  }

 private:
  std::vector<std::uint8_t>* out_;
  std::size_t per_write_;
  bool* terminated_;
};

// Returns the finished file. The bytes may be looked at only after terminate, since until then
// part of the body can sit in the BufWriter and the footer has not been written.
std::vector<std::uint8_t> write_with_footer(std::string_view body,
                                            std::size_t per_write = 1 << 20) {
  std::vector<std::uint8_t> out;
  bool terminated = false;
  auto stream = std::make_unique<wendrix_common::BufWriter>(
      std::make_unique<FooterProxy>(std::make_unique<MemoryFile>(&out, per_write, &terminated)));
  EXPECT_TRUE(stream->write_str(body).has_value());
  EXPECT_TRUE(wendrix_common::terminate(std::move(stream)).has_value());
  // Shows that termination travels through the buffer and the FooterProxy down to the innermost
  // writer.
  EXPECT_TRUE(terminated);
  return out;
}

// Built separately from the helper in the code under test, so a byte order mistake there would not
// cancel itself out. The casts keep the low 8 bits: 1338 = 0x053A gives 3A 05 00 00.
std::vector<std::uint8_t> u32_le(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// body, then json, then its length (or the one given) and the magic (or the one given).
std::vector<std::uint8_t> file_of(std::string_view body, std::string_view json,
                                  std::optional<std::uint32_t> declared_len = std::nullopt,
                                  std::uint32_t magic = kFooterMagicNumber) {
  std::vector<std::uint8_t> out(body.begin(), body.end());
  out.insert(out.end(), json.begin(), json.end());
  // Without a declared length the true JSON size is used; passing one lets a test make the length
  // field disagree with the content.
  for (auto b : u32_le(declared_len.value_or(static_cast<std::uint32_t>(json.size()))))
    out.push_back(b);
  for (auto b : u32_le(magic)) out.push_back(b);
  return out;
}

std::string text_of(const wendrix_common::OwnedBytes& bytes) {
  return std::string(bytes.as_string_view());
}

TEST(FooterTest, EmptyBodyGivesTheEightyFiveByteFooter) {
  const std::vector<std::uint8_t> file = write_with_footer("");
  const std::string json =
      R"({"version":{"major":0,"minor":26,"patch":1,"index_format_version":7},"crc":0})";
  // Guards the literal itself: the 0x4d below is 77, and 77 + 4 + 4 gives the 85 bytes expected at
  // the end.
  ASSERT_EQ(json.size(), 77u);
  std::vector<std::uint8_t> expected(json.begin(), json.end());
  for (std::uint8_t b : {0x4d, 0x00, 0x00, 0x00, 0x39, 0x05, 0x00, 0x00}) expected.push_back(b);
  EXPECT_EQ(file, expected);
  EXPECT_EQ(file.size(), 85u);
}

TEST(FooterTest, BodyRoundTripsAndCarriesTheStandardCrc) {
  // 0xCBF43926 is the check value of the standard CRC-32.
  EXPECT_EQ(base::Crc32::of(Bytes(reinterpret_cast<const std::uint8_t*>("123456789"), 9)),
            0xCBF43926u);
  // A wrapped writer that takes 3 bytes per call: only what it accepted may enter the CRC.
  for (std::size_t per_write : {std::size_t{3}, std::size_t{1} << 20}) {
    // Together with the nine digits the body has 20009 bytes, so at 3 bytes per call it takes
    // thousands of partial writes, while the larger limit can accept it whole.
    const std::string body(20000, 'x');
    auto file = write_with_footer("123456789" + body, per_write);
    auto split = Footer::extract_footer(FileSlice::from_vec(file));
    ASSERT_TRUE(split.has_value()) << split.error().message;
    EXPECT_EQ(split->first.version, VERSION);
    auto bytes = split->second.read_bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(text_of(*bytes), "123456789" + body);
    // The stored CRC was accumulated piecewise while writing; this one is computed in a single
    // pass over the body read back, so a skipped or doubly counted byte would show.
    EXPECT_EQ(split->first.crc, base::Crc32::of(bytes->as_slice()));
  }
}

TEST(FooterTest, ExtractFooterRefusesDamagedFilesInCheckOrder) {
  const std::string good_json =
      R"({"version":{"major":0,"minor":26,"patch":1,"index_format_version":7},"crc":5})";
  // An empty message means that only the error kind is compared, for cases whose wording comes
  // from the JSON reader and is not pinned here.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    IoErrorKind kind;
    std::string message;
  };
  const std::string magic_text =
      "Footer magic byte mismatch. File corrupted or index was created using old an wendrix "
      "version which is not supported anymore. Please use wendrix 0.15 or above to recreate the "
      "index.";
  // 92 body bytes, no JSON, then 4 bytes of length and 4 of magic make 100 bytes. The declared 200
  // needs 200 + 8 = 208, so the file is too short for its own footer.
  std::vector<std::uint8_t> hundred = file_of(std::string(92, 'b'), "", 200);
  // The cases follow the order of checks in extract_footer: size, magic, length limit, missing
  // bytes, then JSON. A file with two defects must report the one checked first, as with a wrong
  // magic and a huge length. In the JSON cases, 4294967296 is one more than a u32 can hold; column
  // 69 is the closing brace of a 69-byte text; column 14 is the closing quote of the second "crc".
  const std::vector<Case> cases = {
      {"two bytes",
       {1, 2},
       IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than 4 bytes (len=2)."},
      {"four bytes", {0, 0, 0, 0}, IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"},
      {"seven bytes",
       {0x39, 5, 0, 0, 0x39, 5, 0},
       IoErrorKind::kUnexpectedEof,
       "failed to fill whole buffer"},
      {"wrong magic", file_of("body", good_json, std::nullopt, 1338), IoErrorKind::kInvalidData,
       magic_text},
      {"wrong magic and huge length", file_of("", "", 4000000000u, 7), IoErrorKind::kInvalidData,
       magic_text},
      {"length 50001", file_of("", "", 50001), IoErrorKind::kInvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index "
       "was created with a different & old version of wendrix."},
      // 50000 passes the length check and is refused only for the missing bytes.
      {"length 50000", file_of("", "", 50000), IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=50008)."},
      {"100 bytes claiming 200", hundred, IoErrorKind::kUnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=208)."},
      {"no crc",
       file_of("", R"({"version":{"major":0,"minor":26,"patch":1,"index_format_version":7}})"),
       IoErrorKind::kInvalidData, "missing field `crc` at line 1 column 69"},
      {"crc beyond 32 bits",
       file_of(
           "",
           R"({"version":{"major":0,"minor":1,"patch":1,"index_format_version":7},"crc":4294967296})"),
       IoErrorKind::kInvalidData, ""},
      {"repeated key",
       file_of(
           "",
           R"({"crc":1,"crc":2,"version":{"major":0,"minor":1,"patch":1,"index_format_version":7}})"),
       IoErrorKind::kInvalidData, "duplicate field `crc` at line 1 column 14"},
      {"json cut short", file_of("", R"({"version":{"major":0,)"), IoErrorKind::kUnexpectedEof, ""},
  };
  ASSERT_EQ(hundred.size(), 100u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = Footer::extract_footer(FileSlice::from_vec(c.file));
    // Stops the test here, because calling error() on a successful result is not allowed.
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(split.error().message, c.message);
    }
  }
}

TEST(FooterTest, ReaderTakesKeysInAnyOrderAndSkipsUnknownOnes) {
  // The unknown keys sit at both levels, and one holds a nested array and object, so skipping has
  // to step over a whole value and not just one token.
  const std::string json =
      R"({"extra":[1,{"x":2}],"crc":77,"version":{"index_format_version":4,"patch":9,"new":true,"minor":3,"major":1}})";
  auto split = Footer::extract_footer(FileSlice::from_vec(file_of("abc", json)));
  ASSERT_TRUE(split.has_value()) << split.error().message;
  EXPECT_EQ(split->first.crc, 77u);
  // The fields are major, minor, patch, index format, in that order, although the text lists them
  // differently.
  EXPECT_EQ(split->first.version, (Version{1, 3, 9, 4}));
  EXPECT_EQ(split->second.len(), 3u);
}

TEST(FooterTest, OnlyIndexFormatsFourToSevenAreCompatible) {
  // Runs past both ends of the accepted range, so 3 and 8 are covered as well as 4 and 7. The
  // other version numbers are far from the running ones to show they play no part.
  for (std::uint32_t format = 0; format < 12; ++format) {
    Footer footer{Version{9, 99, 999, format}, 0};
    EXPECT_EQ(footer.is_compatible(), format >= 4 && format <= 7) << format;
  }
  // Format 6 would count as compatible; incompatibility() does not test that and merely pairs the
  // running version with the stored one.
  Footer old{Version{0, 21, 3, 6}, 0};
  const Incompatibility incompatibility = old.incompatibility();
  auto* mismatch = std::get_if<Incompatibility::FormatMismatch>(&incompatibility.value);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->running_version, VERSION);
  EXPECT_EQ(mismatch->stored_version, old.version);
}

}  // namespace
}  // namespace wendrix::directory
