// Random configurations through every form: TOML rendering read back by our loader and by
// Python's tomllib, the JSON form read back, and every scalar key set by name from its own text.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <type_traits>
#include <variant>

#include "kvoril_config/config.h"
#include "kvoril_config/fields.h"

namespace kvoril_config {
namespace {

// Produces configurations from the key tables in `fields`, so a key added to those tables is
// covered without a change here. fill() walks a record and value() is chosen by the field's type;
// for sink lists value() calls fill() again. A seed repeats the same sequence with the same
// standard library, as the distributions may differ between libraries.
class RandomConfig {
 public:
  explicit RandomConfig(unsigned seed) : rng_(seed) {}

  // Starts from the defaults and overwrites the listed keys. The generator's state carries over,
  // so the order of calls decides what each one returns.
  Config next() {
    Config config;
    fields::for_each_section(
        [&](const auto& section) { fill(config.*section.member, section.record); });
    return config;
  }

 private:
  template <class S>
  void fill(S& record, const fields::Record<S>& rec) {
    // `f.member` is a variant of member pointers; the visit turns it into a typed reference, which
    // picks the value() overload.
    for (const auto& f : rec.keys()) {
      std::visit([&](auto member) { value(record.*member); }, f.member);
    }
  }

  // bool counts as an unsigned type, so it would also match the template below; the plain overload
  // wins.
  void value(bool& v) { v = pick(2) == 1; }
  template <class T>
  requires std::is_unsigned_v<T>
  void value(T& v) {
    // TOML integers stop at the signed 64-bit maximum.
    constexpr std::uint64_t kMax = std::min<std::uint64_t>(
        std::numeric_limits<T>::max(), std::numeric_limits<std::int64_t>::max());
    // Zero and the maximum get a third of the draws each, since a uniform draw would hardly ever
    // hit them. The maximum is 65535 for a 16-bit field and 2^63 - 1 for a 64-bit one.
    switch (pick(3)) {
      case 0:
        v = 0;
        break;
      case 1:
        v = static_cast<T>(kMax);
        break;
      default:
        v = static_cast<T>(std::uniform_int_distribution<std::uint64_t>(0, kMax)(rng_));
    }
  }
  void value(std::string& v) {
    // Pieces that need escaping or look like TOML syntax. The NUL is built by length because a
    // plain "\0" literal would become an empty string.
    static const std::string kPieces[] = {
        "a",    "Z",    " ", "\"", "'", "\\",  "\n",     "\r", "\t", std::string(1, '\0'),
        "\x1f", "\x7f", "é", "€",  "😀", "'''", "\"\"\"", "#",  "=",  "[",
        "]",    ",",    "."};
    v.clear();
    // The count is drawn once, giving 0 to 7 pieces, so empty texts occur too.
    for (std::size_t n = pick(8); n > 0; --n) v += kPieces[pick(std::size(kPieces))];
  }
  void value(std::vector<std::string>& v) {
    v.resize(pick(4));
    for (auto& text : v) value(text);
  }
  void value(std::vector<MqttSink>& v) {
    v.resize(pick(3));
    for (auto& sink : v) fill(sink, fields::sink_record());
  }
  template <class E>
  requires std::is_enum_v<E>
  void value(E& v) {
    // Draws from the accepted values only; a random number cast to the enum might have no word to
    // render.
    const auto& info = fields::enum_info<E>();
    v = static_cast<E>(info.accepted()[pick(info.accepted().size())].value);
  }

  // Returns 0 to n - 1, so pick(4) gives 0, 1, 2 or 3. `n` must be at least 1, as n - 1 would wrap
  // round at zero.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::mt19937_64 rng_;
};

TEST(ConfigRoundTrip, RandomConfigurationsSurviveEveryForm) {
  RandomConfig random(20261216);
  std::vector<Config> configs;
  for (int i = 0; i < 60; ++i) configs.push_back(random.next());

  std::vector<std::string> files;
  for (const Config& config : configs) {
    auto text = config.to_toml_string();
    ASSERT_TRUE(text.has_value()) << text.error();
    auto back = Config::from_toml_str(*text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string() << "\n" << *text;
    EXPECT_EQ(*back, config) << *text;

    auto from_json = Config::from_json_value(config.to_json_value());
    ASSERT_TRUE(from_json.has_value()) << from_json.error();
    EXPECT_EQ(*from_json, config);

    char path[] = "/tmp/kvoril_round_trip.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << *text;
    files.push_back(path);
  }

  // One Python run reads every file and prints one JSON document per line.
  std::string command =
      "python3 -c 'import json,sys,tomllib\nfor p in sys.argv[1:]:\n"
      "  print(json.dumps(tomllib.load(open(p,\"rb\"))))' ";
  // The files are passed in the order of `configs`, which is what lets output line i be compared
  // with configs[i].
  for (const auto& f : files) command += f + " ";
  std::string out;
  if (FILE* pipe = popen((command + "2>&1").c_str(), "r")) {
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
  }
  for (const auto& f : files) std::remove(f.c_str());
  std::size_t start = 0;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    // json.dumps escapes line breaks inside strings, so each real one ends a document. If Python
    // stopped early there are too few lines, and the check below shows what is left.
    std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << out.substr(start);
    auto parsed = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    EXPECT_EQ(parsed, configs[i].to_json_value()) << out.substr(start, end - start);
    start = end + 1;
  }
}

TEST(ConfigRoundTrip, ScalarKeysSetFromTheirOwnTextGiveTheSameConfiguration) {
  RandomConfig random(7);
  for (int i = 0; i < 10; ++i) {
    Config config = random.next();
    nlohmann::json form = config.to_json_value();
    for (const auto& [section, keys] : form.items()) {
      for (const auto& [key, value] : keys.items()) {
        std::string text;
        if (value.is_boolean()) {
          // Uses other words than `true` and `false`, so setting by name must accept these too.
          text = value.get<bool>() ? "on" : "no";
        } else if (value.is_number()) {
          // The added blanks must be ignored when a number is read.
          text = " " + value.dump() + " ";
        } else if (value.is_string()) {
          // The text goes in bare, without TOML quotes or escapes, so blanks, quotes and line
          // breaks must be kept as they are.
          text = value.get<std::string>();
        } else {
          continue;  // lists of texts holding commas cannot be written by name
        }
        // Each key is set on the unchanged `config`, for example as `server.rest_port`, so a
        // difference points to that one key.
        auto changed = config.with_key_set(section + "." + key, text);
        ASSERT_TRUE(changed.has_value()) << section << "." << key << ": " << changed.error();
        EXPECT_EQ(*changed, config) << section << "." << key;
      }
    }
  }
}

}  // namespace
}  // namespace kvoril_config
