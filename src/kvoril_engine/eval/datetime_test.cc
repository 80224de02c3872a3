/*
 * Tests the timestamp reader and writer in three ways: tables of fixed cases, a random round trip
 * through both functions, and a comparison with Python's datetime. The round trip alone would miss
 * an error that both directions share, which the fixed values and the outside oracle can reveal.
 * The oracle test exchanges plain text files with a Python script in a temporary directory.
 */
#include "kvoril_engine/eval/datetime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_peers.h"

namespace kvoril_engine::eval {
namespace {

constexpr std::int64_t kJan2024 = 1704067200000;  // 2024-01-01T00:00:00Z

// An accepted row gives the exact instant and a refused row gives nullopt. Many refused rows
// differ from an accepted one in a single detail, such as a lower-case t, a zone without its colon
// or a trailing blank.
TEST(EvalIso8601Parse, AcceptedAndRefusedForms) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // Rows equal to kJan2024 show one instant in different spellings: 19:30 on 31 December at -04:30
  // is midnight UTC. The 29 February rows cover the leap rules, with 2000 accepted and 1900 and
  // 2023 refused.
  const std::vector<Case> cases = {
      {"2024-01-01", kJan2024},
      {"2024-01-01T00:00", kJan2024},
      {"2024-01-01 00:00:00Z", kJan2024},
      {"2024-01-01T00:00:00z", kJan2024},
      {"2024-01-01T01:00:00+01:00", kJan2024},
      {"2024-01-01T01:00+01", kJan2024},
      {"2023-12-31T19:30:00-04:30", kJan2024},
      {"2024-01-01T00:00:00.5", kJan2024 + 500},
      {"2024-01-01T00:00:00.05Z", kJan2024 + 50},
      {"2024-01-01T00:00:00.1234Z", kJan2024 + 123},
      {"2024-01-01T00:00:00.9999", kJan2024 + 999},
      {"2024-01-01T00:00:60", kJan2024 + 60000},
      {"2024-02-29", kJan2024 + 59LL * 86400000},
      {"2000-02-29", 951782400000},
      {"1970-01-01", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"0000-01-01", -62167219200000},
      {"9999-12-31T23:59:59.999Z", 253402300799999},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-04-00", std::nullopt},
      {"2024-01-01t00:00", std::nullopt},
      {"2024-01-01T24:00", std::nullopt},
      {"2024-01-01T23:60", std::nullopt},
      {"2024-01-01T00:00:61", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00.", std::nullopt},
      {"2024-01-01T00:00.5", std::nullopt},
      {"2024-01-01T00:00:00+15:00", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00+01:60", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"2024-01-01T00:00:00Zx", std::nullopt},
      {"2024-01-01T", std::nullopt},
      {"2024-01-01Z", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"24-01-01", std::nullopt},
      {"2024/01/01", std::nullopt},
      {" 2024-01-01", std::nullopt},
      {"2024-01-01T0:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso8601_ms(c.text), c.ms) << c.text;
}

// Milliseconds appear only when they are not zero, so 0 takes the short form and 1500 ends in
// .500Z.
TEST(EvalIso8601Format, FixedCases) {
  EXPECT_EQ(format_iso8601_ms(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_iso8601_ms(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(format_iso8601_ms(1500), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(format_iso8601_ms(951782400000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_iso8601_ms(-62167219200000), "0000-01-01T00:00:00Z");
  // The width of four includes the minus sign, so year -1 is written as -001.
  EXPECT_EQ(format_iso8601_ms(-62167219200001), "-001-12-31T23:59:59.999Z");
  // Years past 9999 are written in full. The reader takes exactly four year digits, so such a text
  // does not read back.
  EXPECT_EQ(format_iso8601_ms(253402300800000), "10000-01-01T00:00:00Z");
  // The extremes of the range format without overflow.
  EXPECT_EQ(format_iso8601_ms(std::numeric_limits<std::int64_t>::max()),
            "292278994-08-17T07:12:55.807Z");
  // The minimum also goes through the day borrow for negative remainders, which must not overflow
  // at this end of the range.
  EXPECT_EQ(format_iso8601_ms(std::numeric_limits<std::int64_t>::min()),
            "-292275055-05-16T16:47:04.192Z");
}

TEST(EvalIso8601Format, ReadsBackEveryYearFromZeroTo9999) {
  // A fixed seed repeats the same instants on every run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  // The first millisecond of year 0 and the last of year 9999, the range in which the writer's
  // years have four digits and no sign.
  std::uniform_int_distribution<std::int64_t> dist(-62167219200000, 253402300799999);
  for (int i = 0; i < 20000; ++i) {
    // Odd rounds keep the drawn milliseconds; even rounds cut them to whole seconds to exercise
    // the short form. The cut goes toward zero, so the value stays in range.
    const std::int64_t ms = i % 2 ? dist(rng) : dist(rng) / 1000 * 1000;
    EXPECT_EQ(parse_iso8601_ms(format_iso8601_ms(ms)), ms) << ms;
  }
}

// Python's datetime is the independent oracle: it formats random instants (before 1970
// included) in UTC and in a random zone offset; we must write the first and read both.
TEST(EvalIso8601Oracle, AgreesWithPythonDatetime) {
  // Probes for a working interpreter with its output discarded; a nonzero status means there is no
  // oracle to compare with.
  if (std::system("python3 -c 'import datetime' >/dev/null 2>&1") != 0) {
    KVORIL_PEER_MISSING() << "python3 is not available";
  }
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("kvoril_iso8601_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "oracle.py";
  const auto input = dir / "in.txt";
  const auto output = dir / "out.txt";
  // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
  // and closed before Python starts.
  std::ofstream(script) << R"(import sys, datetime
utc = datetime.timezone.utc
epoch = datetime.datetime(1970, 1, 1, tzinfo=utc)
for line in sys.stdin:
    ms, off = map(int, line.split())
    d = epoch + datetime.timedelta(milliseconds=ms)
    text = f"{d.year:04d}-{d.month:02d}-{d.day:02d}T{d.hour:02d}:{d.minute:02d}:{d.second:02d}"
    if d.microsecond:
        text += f".{d.microsecond // 1000:03d}"
    text += "Z"
    try:
        local = d.astimezone(datetime.timezone(datetime.timedelta(minutes=off)))
        zoned = local.isoformat(timespec="milliseconds")
    except (OverflowError, ValueError):
        zoned = "-"
    print(text, zoned)
)";
  std::mt19937_64 rng(2026);
  // Years 1 to 9999, the range Python's datetime covers.
  std::uniform_int_distribution<std::int64_t> instant(-62135596800000 + 86400000,
                                                      253402300799999 - 86400000);
  // About five years on either side of 1970, so that the change of sign is sampled densely; a draw
  // over all years would rarely land there.
  std::uniform_int_distribution<std::int64_t> near_epoch(-5LL * 365 * 86400000,
                                                         5LL * 365 * 86400000);
  // Minutes, up to 14 hours each way, which the reader accepts. The day trimmed from both ends of
  // `instant` is longer than that, so the local time stays within Python's years.
  std::uniform_int_distribution<int> offset(-14 * 60, 14 * 60);
  std::vector<std::int64_t> instants;
  std::vector<int> offsets;
  for (int i = 0; i < 5000; ++i) {
    std::int64_t ms = i % 3 == 0 ? near_epoch(rng) : instant(rng);
    if (i % 5 == 0) ms = ms / 1000 * 1000;  // whole seconds take the short form
    instants.push_back(ms);
    offsets.push_back(offset(rng));
  }
  {
    // The inner scope closes the file, and so flushes it, before Python reads it.
    std::ofstream in(input);
    for (std::size_t i = 0; i < instants.size(); ++i)
      in << instants[i] << ' ' << offsets[i] << '\n';
  }
  const std::string cmd =
      "python3 " + script.string() + " < " + input.string() + " > " + output.string();
  // ASSERT, since the output of a failed script would not be worth comparing.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(output);
  std::size_t n = 0, before_1970 = 0;
  // Extraction splits at whitespace, which works because neither printed text contains a blank.
  for (std::string text, zoned; out >> text >> zoned; ++n) {
    // Surplus output lines must stop the test before instants[n] reads past the end.
    ASSERT_LT(n, instants.size());
    const std::int64_t ms = instants[n];
    before_1970 += ms < 0;
    EXPECT_EQ(format_iso8601_ms(ms), text) << ms;
    EXPECT_EQ(parse_iso8601_ms(text), ms) << text;
    // The script prints a lone dash when the local time cannot be represented; the UTC text has
    // been checked by then.
    if (zoned != "-") {
      EXPECT_EQ(parse_iso8601_ms(zoned), ms) << zoned;
    }
  }
  // Output that stops early ends the loop without an error, so the count is what reveals it.
  EXPECT_EQ(n, instants.size());
  // Makes sure the negative side was really sampled; about 1500 of the 5000 draws are expected
  // there.
  EXPECT_GT(before_1970, 1000u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvoril_engine::eval
