/*
 * Checks block compression from three sides: round trips through each codec, blocks damaged or
 * mis-sized on purpose, and blocks exchanged with other implementations of the formats. Inputs
 * come from fixed seeds or formulas, so a failure repeats on the next run. Bad blocks for the
 * whole-block decoders mostly go through one helper that runs both of them and insists they agree,
 * while the prefix decoder is compared with the original bytes after every step. The interop tests
 * hand data to command-line tools through files in a directory made for each test.
 */
#include "kvoril_storage/compress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/test_peers.h"

namespace kvoril_storage::compress {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Row numbers wrap at 977, so the text repeats after 14545 bytes, well inside the 64 KiB reach of
// an LZ4 match. At 100000 bytes almost seven periods fit, which the size limits in the round-trip
// test rely on. The final resize may cut a row in the middle.
std::vector<std::uint8_t> text_like(std::size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) out += "row " + std::to_string(i % 977) + " value; ";
  out.resize(n);
  return bytes_of(out);
}

// The error of both decoders (to a vector, to a block buffer), which must agree.
std::string decompress_error(std::uint8_t codec, std::span<const std::uint8_t> stored,
                             std::uint64_t raw_len) {
  auto r = decompress(codec, stored, raw_len);
  auto buf = decompress_buffer(codec, stored, raw_len);
  std::string a = r ? std::string("no error") : r.error().to_string();
  std::string b = buf ? std::string("no error") : buf.error().to_string();
  if (a != b) return "decoders disagree: " + a + " / " + b;
  // Equal strings mean both decoders succeeded or both failed, so once r holds a value buf can be
  // dereferenced too.
  if (r && !std::equal(r->begin(), r->end(), buf->begin(), buf->end())) {
    return "decoders disagree on the bytes";
  }
  return a;
}

TEST(StorageCompress, EveryCodecRoundTrips) {
  // The large inputs span many 4096-byte encoder feeds, and the 300000 zeros also overflow the
  // Brotli decoder's 65536-byte chunk, so its loop has to go round several times.
  const std::vector<std::uint8_t> inputs[] = {
      {},
      bytes_of("a"),
      text_like(100000),
      random_bytes(65536, 1),
      std::vector<std::uint8_t>(300000, 0),
  };
  // 7 has no constant of its own and takes the default branch of each switch, which is Brotli.
  for (std::uint8_t codec : {kCodecNone, kCodecLz4, kCodecBrotli, std::uint8_t{7}}) {
    for (const auto& input : inputs) {
      auto stored = compress(codec, input);
      auto back = decompress(codec, stored, input.size());
      ASSERT_TRUE(back.has_value()) << int(codec) << " " << back.error().to_string();
      EXPECT_EQ(*back, input) << "codec " << int(codec) << ", " << input.size() << " bytes";
      auto buf = decompress_buffer(codec, stored, input.size());
      ASSERT_TRUE(buf.has_value()) << int(codec) << " " << buf.error().to_string();
      EXPECT_TRUE(std::equal(buf->begin(), buf->end(), input.begin(), input.end()))
          << "codec " << int(codec) << ", " << input.size() << " bytes into a buffer";
    }
  }
  // No input still yields a block: a single token announcing zero literals and no match.
  EXPECT_EQ(compress(kCodecLz4, {}).size(), 1u);
  EXPECT_LT(compress(kCodecLz4, text_like(100000)).size(), 50000u);
  EXPECT_LT(compress(kCodecBrotli, text_like(100000)).size(), 20000u);
  EXPECT_EQ(compress(kCodecNone, bytes_of("same")), bytes_of("same"));
}

// Encoders run on buffers recycled from earlier encoders (per thread): nothing of one block may
// leak into the next, whatever sizes came before.
TEST(StorageCompress, BrotliOutputDoesNotDependOnEarlierBlocks) {
  std::mt19937 rng(7);
  auto text = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>('a' + rng() % 6);
    return v;
  };
  const std::vector<std::uint8_t> block = text(16384);
  const std::vector<std::uint8_t> first = compress(kCodecBrotli, block);
  // The sizes vary what the thread's arena has kept. The last text is as long as block but has
  // other contents, so leftovers from it would show up in the next result.
  for (std::size_t n : {1u, 300u, 70000u, 16384u}) (void)compress(kCodecBrotli, text(n));
  EXPECT_EQ(compress(kCodecBrotli, block), first);
  std::vector<std::uint8_t> other_thread;
  // The arena is thread_local, so a new thread starts with no kept buffers and gives a result free
  // of any reuse. The join must come before other_thread is read.
  std::thread([&] { other_thread = compress(kCodecBrotli, block); }).join();
  EXPECT_EQ(other_thread, first);
  auto back = decompress(kCodecBrotli, first, block.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, block);
}

TEST(StorageCompress, IncompressibleLz4GrowsAndStillRoundTrips) {
  auto input = random_bytes(4096, 2);
  auto stored = compress(kCodecLz4, input);
  // Without matches the block is one literal run: a token, 17 length bytes (16 of 255, then 1) and
  // the 4096 literals, 4114 in all. The upper bound is the size of the compressor's output buffer,
  // 4525 here.
  EXPECT_GT(stored.size(), input.size());
  EXPECT_LE(stored.size(), input.size() * 110 / 100 + 20);
  EXPECT_EQ(decompress(kCodecLz4, stored, input.size()).value(), input);
}

TEST(StorageCompress, MalformedOrMisSizedBlocksAreCorruption) {
  auto text = text_like(5000);
  auto lz4 = compress(kCodecLz4, text);
  auto br = compress(kCodecBrotli, text);
  const std::string lz4_error = "WAL corruption at offset 0: lz4 decompress";
  const std::string br_error = "WAL corruption at offset 0: brotli decompress";

  EXPECT_EQ(decompress_error(kCodecLz4, lz4, text.size() - 1), lz4_error);
  // An empty block is refused by lz4_capacity before the library is called.
  EXPECT_EQ(decompress_error(kCodecLz4, {}, 10), lz4_error);
  EXPECT_EQ(decompress_error(kCodecLz4, std::span(lz4).first(lz4.size() / 2), text.size()),
            lz4_error);
  EXPECT_EQ(decompress(kCodecLz4, lz4, text.size() + 100).value(), text);
  // A huge recorded length is a cap, not an allocation.
  EXPECT_EQ(decompress(kCodecLz4, lz4, std::uint64_t{1} << 40).value(), text);
  // The capacity is limited to 255 times the stored size plus 64. The compressor's buffer for 5000
  // bytes is 5520, so that is at most 1407664 bytes, far below the INT_MAX check that 2^40 itself
  // would fail.
  EXPECT_EQ(decompress_error(kCodecLz4, lz4, std::uint64_t{1} << 40), "no error");

  // With the last byte gone the decoder asks for more input, which brotli_decompress reports as
  // corruption, since it was given the whole block at once.
  EXPECT_EQ(decompress_error(kCodecBrotli, std::span(br).first(br.size() - 1), text.size()),
            br_error);
  EXPECT_EQ(decompress_error(kCodecBrotli, bytes_of("not brotli at all"), 100), br_error);
  EXPECT_EQ(decompress(kCodecBrotli, br, text.size() + 100).value(), text);
  EXPECT_EQ(decompress_error(kCodecBrotli, br, text.size() - 1), br_error);
  EXPECT_EQ(decompress_error(7, std::span(br).first(3), text.size()), br_error);
  EXPECT_EQ(compress(7, text), br);

  EXPECT_EQ(decompress(kCodecNone, bytes_of("abc"), 99).value(), bytes_of("abc"));
}

// Table entries as the engine writes them (sequential keys, letters for values) and blocks with
// short-period runs, which LZ4 encodes as overlapping matches of every offset below 16.
std::vector<std::uint8_t> entry_like(std::size_t n) {
  // One entry takes 4 + 7 + 17 + 100 = 128 bytes, so 16384 bytes hold exactly 128 entries and 6000
  // bytes end inside the 47th. Starting at 1000000 keeps every key at seven digits.
  std::vector<std::uint8_t> out;
  std::mt19937 gen(3);
  for (int i = 0; out.size() < n; ++i) {
    std::string key = std::to_string(1000000 + i);
    out.insert(out.end(), {16, 0, 0, 0});
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), {0, 0, 1, 0x8c, 0, 0, 0, 0, 0, 0, 0, 1, 0, 100, 0, 0, 0});
    for (int j = 0; j < 100; ++j) out.push_back(static_cast<std::uint8_t>('a' + gen() % 26));
  }
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> periodic(std::size_t n) {
  std::vector<std::uint8_t> out;
  // Periods run from 1 to 19 and start over, each for 40 + 7 * period bytes. Where the match
  // offset equals the period, 1 to 7 reach the doubling copy in extend, 8 to 15 the 8-byte chunks
  // and 16 to 19 the 16-byte chunks, given enough room.
  for (std::size_t period = 1; out.size() < n; period = period % 19 + 1) {
    for (std::size_t i = 0; i < 40 + period * 7; ++i) {
      out.push_back(static_cast<std::uint8_t>('A' + i % period));
    }
  }
  out.resize(n);
  return out;
}

TEST(StorageCompress, Lz4PrefixDecodesAsFarAsAskedAndNoFurtherThanTheBlock) {
  const std::vector<std::uint8_t> inputs[] = {
      bytes_of("a"),        text_like(20000), random_bytes(5000, 4),
      entry_like(16384),    periodic(9000),   std::vector<std::uint8_t>(3000, 0),
  };
  for (const auto& input : inputs) {
    auto stored = compress(kCodecLz4, input);
    // SIZE_MAX / 2 decodes the block in one call and still leaves room to add size() without
    // wrapping.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1024}, SIZE_MAX / 2}) {
      SCOPED_TRACE(::testing::Message() << input.size() << " bytes, step " << step);
      // There is no slack past the input's size, so near the end extend has to leave its chunked
      // copies for exact ones.
      std::vector<std::uint8_t> out(input.size());
      Lz4Prefix prefix(stored, out.data(), out.size());
      std::size_t extends = 0;
      while (!prefix.done()) {
        std::size_t want = prefix.size() + step;
        ASSERT_TRUE(prefix.extend(want));
        ASSERT_TRUE(prefix.size() >= want || prefix.done());
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + prefix.size(), input.begin()));
        ++extends;
      }
      EXPECT_EQ(prefix.size(), input.size());
      EXPECT_EQ(out, input);
      // A decoder that ran to the end at once would need one call; 16384 bytes must take at least
      // 8. Short inputs are left out, as a single long sequence can cover them.
      if (step == 1024 && input.size() > 8192) EXPECT_GE(extends, input.size() / 2048);
    }
  }
}

TEST(StorageCompress, Lz4PrefixFailsOnDamageAndStaysFailed) {
  auto input = entry_like(6000);
  auto stored = compress(kCodecLz4, input);
  const std::string error = "WAL corruption at offset 0: lz4 decompress";
  std::vector<std::uint8_t> out(input.size() + 64);

  // The block's output does not fit the buffer.
  Lz4Prefix small(stored, out.data(), input.size() - 1);
  auto failed = small.extend(SIZE_MAX);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), error);
  // Zero bytes are already out, yet the call fails, because the failed state outlasts the request.
  EXPECT_FALSE(small.extend(0));

  // A cut block decodes as far as its bytes go, then fails.
  auto cut = std::span(stored).first(stored.size() / 2);
  Lz4Prefix partial(cut, out.data(), out.size());
  ASSERT_TRUE(partial.extend(1000));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + partial.size(), input.begin()));
  EXPECT_FALSE(partial.extend(SIZE_MAX));
  EXPECT_FALSE(partial.done());

  // Hand-made blocks: a match before the start, a zero offset, a block ending on a match, a
  // length running past the input, and an empty block.
  const std::vector<std::uint8_t> bad[] = {
      {0x10, 'a', 0x05, 0x00, 0x00},
      {0x10, 'a', 0x00, 0x00, 0x00},
      {0x40, 'a', 'b', 'c', 'd', 0x01, 0x00},
      {0xf0, 0xff, 0xff},
      {},
  };
  // The first two blocks carry a byte after the offset, so the offset itself is what gets them
  // refused and not the end of the input.
  for (const auto& block : bad) {
    Lz4Prefix p(block, out.data(), out.size());
    EXPECT_FALSE(p.extend(SIZE_MAX)) << ::testing::PrintToString(block);
  }
  // The smallest valid blocks: literals only, and a run of one byte by an offset of 1.
  const std::vector<std::uint8_t> run = {0x1f, 'z', 0x01, 0x00, 0x05, 0x50, 'a', 'b', 'c', 'd', 'e'};
  // Token 0x1f gives one literal and a match of 15 + 4 + 5 = 24 bytes at offset 1, making 25 times
  // z. Token 0x50 then gives five literals, and the input ending there marks the block as done.
  Lz4Prefix p(run, out.data(), out.size());
  ASSERT_TRUE(p.extend(SIZE_MAX));
  EXPECT_TRUE(p.done());
  EXPECT_EQ(std::string(out.begin(), out.begin() + p.size()), std::string(25, 'z') + "abcde");
  EXPECT_EQ(decompress(kCodecLz4, run, 100).value(), std::vector<std::uint8_t>(out.begin(), out.begin() + p.size()));
}

// Interop with independent implementations: Debian's brotli tool and python3-lz4.
class StorageCompressInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time out of each other's
    // directory.
    dir_ = ::testing::TempDir() + "kvoril_compress_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The stream closes on return, so the bytes are in the file before a tool opens it.
  static void write(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<std::uint8_t> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened reads as no bytes, so callers check the tool's exit status
    // first.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static int run(const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str());
  }

  static std::string python_with_lz4() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
      if (run(std::string(python) + " -c 'import lz4.block'") == 0) return python;
    }
    return {};
  }

  std::string dir_;
};

TEST_F(StorageCompressInterop, BrotliStreamsDecodeWithTheBrotliTool) {
  if (run("brotli --version >/dev/null") != 0) KVORIL_PEER_MISSING() << "brotli tool not installed";
  for (const auto& input :
       {text_like(200000), random_bytes(10000, 3), std::vector<std::uint8_t>{}}) {
    write(path("block.br"), compress(kCodecBrotli, input));
    // The file names are reused for every input, so -f is needed to overwrite the previous output.
    ASSERT_EQ(run("brotli -d -f -o '" + path("block") + "' '" + path("block.br") + "'"), 0);
    EXPECT_EQ(read(path("block")), input) << input.size() << " bytes";
  }
  // And streams made by the tool decode here.
  auto input = text_like(50000);
  write(path("tool"), input);
  ASSERT_EQ(run("brotli -q 5 -f -o '" + path("tool.br") + "' '" + path("tool") + "'"), 0);
  EXPECT_EQ(decompress(kCodecBrotli, read(path("tool.br")), input.size()).value(), input);
}

TEST_F(StorageCompressInterop, Lz4BlocksDecodeWithPythonLz4) {
  std::string python = python_with_lz4();
  if (python.empty()) KVORIL_PEER_MISSING() << "python3-lz4 not installed";
  for (const auto& input : {text_like(100000), random_bytes(3000, 4), bytes_of("x")}) {
    write(path("block.lz4"), compress(kCodecLz4, input));
    std::string script =
        "import lz4.block,sys; b=open(sys.argv[1],'rb').read(); "
        "open(sys.argv[2],'wb').write(lz4.block.decompress(b, uncompressed_size=int(sys.argv[3])))";
    // The block doesn't record its raw length, so it travels as the third argument.
    ASSERT_EQ(run(python + " -c \"" + script + "\" '" + path("block.lz4") + "' '" + path("out") +
                  "' " + std::to_string(input.size())),
              0);
    EXPECT_EQ(read(path("out")), input) << input.size() << " bytes";
  }
  // And raw blocks made by python-lz4 decode here.
  auto input = text_like(40000);
  write(path("raw"), input);
  std::string script =
      "import lz4.block,sys; d=open(sys.argv[1],'rb').read(); "
      "open(sys.argv[2],'wb').write(lz4.block.compress(d, store_size=False))";
  // store_size=False leaves out the length prefix that python-lz4 writes by default, which the
  // decoder here would take for a token.
  ASSERT_EQ(run(python + " -c \"" + script + "\" '" + path("raw") + "' '" + path("raw.lz4") + "'"),
            0);
  auto block = read(path("raw.lz4"));
  EXPECT_EQ(decompress(kCodecLz4, block, input.size()).value(), input);
  EXPECT_EQ(decompress_error(kCodecLz4, block, input.size() - 1),
            "WAL corruption at offset 0: lz4 decompress");
}

}  // namespace
}  // namespace kvoril_storage::compress
