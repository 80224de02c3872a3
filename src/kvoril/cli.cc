/*
 * Builds a CLI11 parser from the key list, runs it over the arguments and converts the collected
 * strings to typed values. CLI11 gathers plain strings from the command line or the environment;
 * take then checks and converts them one option at a time, choosing the convert overload by the
 * option's type. The first failure becomes an Exit with code 2, otherwise the filled Cli goes back
 * to the caller, and apply copies its present fields into a configuration. The key list is
 * expanded once for each of these stages, so they cover the same options.
 */
#include "kvoril/cli.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstring>
#include <limits>
#include <span>

#include "base/text.h"

namespace kvoril::cli {
namespace {

// Each row expands to +1, so the sum is the number of rows. Adding or removing a row stops the
// build until the 65 below is changed too.
#define KVORIL_CLI_COUNT(field, type, section, key, help) +1
static_assert(0 KVORIL_CLI_KEY_OPTIONS(KVORIL_CLI_COUNT) == 65, "one option per overridable key");
#undef KVORIL_CLI_COUNT

// Touches ASCII letters only and does not depend on the locale: "quic_port" gives "QUIC_PORT".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

// "quic_port" gives "--quic-port".
std::string dashed(std::string_view field) {
  std::string out = "--";
  for (char c : field) out += c == '_' ? '-' : c;
  return out;
}

// A value that does not parse: the reason shown after the option.
struct Bad {
  std::string reason;
};

template <class T>
std::variant<T, Bad> unsigned_value(const std::string& s) {
  // Decimal digits only: no sign, no blanks, no base prefix.
  T v{};
  // The empty check must come first, because front() needs at least one character.
  if (s.empty() || s.front() < '0' || s.front() > '9') return Bad{"invalid digit found in string"};
  // from_chars stops at the first character that is not a digit, so "70a" parses as 70 with end
  // short of the string's end and is refused by the last check. "99999999999" as a 32-bit value is
  // out of range instead.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Bad{std::string("number too large to fit in target type")};
  }
  if (ec != std::errc() || end != s.data() + s.size()) return Bad{"invalid digit found in string"};
  return v;
}

std::string possible(std::span<const kvoril_config::CliWord> words) {
  std::string out = "[possible values: ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += words[i].word;
  }
  return out + "]";
}

template <class E>
std::variant<E, Bad> word_value(const std::string& s, std::span<const kvoril_config::CliWord> words,
                                std::optional<E> (*from)(std::string_view)) {
  // Exact, case-sensitive match against the listed words.
  for (const auto& w : words) {
    // A listed word that `from` does not recognise falls through and is reported like an unknown
    // one.
    if (w.word == s) {
      if (auto v = from(s)) return *v;
    }
  }
  return Bad{possible(words)};
}

// The pointer parameter of the convert overloads is a tag that selects the result type; it is null
// and is not read. `r` must hold at least one value, which take ensures. For a single-valued
// option the last value wins.
std::variant<Text, Bad> convert(const std::vector<std::string>& r, Text*) { return r.back(); }
std::variant<Port, Bad> convert(const std::vector<std::string>& r, Port*) {
  // Parsed at 32 bits so that 65536 gets the port message below; 4294967296 does not fit even here
  // and gets the general one.
  auto v = unsigned_value<std::uint32_t>(r.back());
  if (auto* n = std::get_if<std::uint32_t>(&v)) {
    if (*n > 65535) return Bad{"65535 is the largest port"};
    return static_cast<Port>(*n);
  }
  return std::get<Bad>(v);
}
std::variant<U32, Bad> convert(const std::vector<std::string>& r, U32*) {
  return unsigned_value<U32>(r.back());
}
std::variant<U64, Bad> convert(const std::vector<std::string>& r, U64*) {
  return unsigned_value<U64>(r.back());
}
std::variant<Bool, Bad> convert(const std::vector<std::string>& r, Bool*) {
  if (r.back() == "true") return true;
  if (r.back() == "false") return false;
  return Bad{"[possible values: true, false]"};
}
// The values are already split at commas by the option's delimiter.
std::variant<List, Bad> convert(const std::vector<std::string>& r, List*) { return r; }
std::variant<NodeRole, Bad> convert(const std::vector<std::string>& r, NodeRole*) {
  return word_value<NodeRole>(r.back(), kvoril_config::cli_words_node_role(),
                              &kvoril_config::node_role_from_cli);
}
std::variant<Consistency, Bad> convert(const std::vector<std::string>& r, Consistency*) {
  return word_value<Consistency>(r.back(), kvoril_config::cli_words_consistency(),
                                 &kvoril_config::consistency_from_cli);
}
std::variant<InternodeAuth, Bad> convert(const std::vector<std::string>& r, InternodeAuth*) {
  return word_value<InternodeAuth>(r.back(), kvoril_config::cli_words_internode_auth(),
                                   &kvoril_config::internode_auth_from_cli);
}
std::variant<KekSource, Bad> convert(const std::vector<std::string>& r, KekSource*) {
  return word_value<KekSource>(r.back(), kvoril_config::cli_words_kek_source(),
                               &kvoril_config::kek_source_from_cli);
}

// What help lists after an option's own text.
std::string accepted(Text*) { return ""; }
std::string accepted(Port*) { return ""; }
std::string accepted(U32*) { return ""; }
std::string accepted(U64*) { return ""; }
std::string accepted(List*) { return ""; }
std::string accepted(Bool*) { return "[possible values: true, false]"; }
// One line per word, with its help after a colon if it has any.
std::string long_words(std::span<const kvoril_config::CliWord> words) {
  std::string out = "Possible values:";
  for (const auto& w : words) {
    out += "\n  - ";
    out += w.word;
    if (!w.help.empty()) {
      out += ": ";
      out += w.help;
    }
  }
  return out;
}
std::string accepted(NodeRole*) { return long_words(kvoril_config::cli_words_node_role()); }
std::string accepted(Consistency*) { return long_words(kvoril_config::cli_words_consistency()); }
std::string accepted(InternodeAuth*) {
  return long_words(kvoril_config::cli_words_internode_auth());
}
std::string accepted(KekSource*) { return long_words(kvoril_config::cli_words_kek_source()); }

constexpr bool is_list(List*) { return true; }
// The fallback for all other types; overload resolution prefers the plain function above for a
// List pointer.
template <class T>
constexpr bool is_list(T*) {
  return false;
}

// The option belongs to the Parser's app, so the pointer is valid only as long as that Parser.
struct Declared {
  CLI::Option* option = nullptr;
  std::string name;
};

// Holds one Declared per key, named after its field, so the macros can reach an option as p.field.
struct Parser {
  CLI::App app{"kvoril database server", "kvoril"};
  CLI::Option* config = nullptr;
  CLI::Option* print_config = nullptr;
#define KVORIL_CLI_DECL(field, type, section, key, help) Declared field;
  KVORIL_CLI_KEY_OPTIONS(KVORIL_CLI_DECL)
#undef KVORIL_CLI_DECL

  Parser() {
    // parse returns its own copy of this text for --version, so a version change must touch both.
    app.set_version_flag("-V,--version", "kvoril 0.196.8");
    app.get_formatter()->column_width(40);
    config =
        app.add_option("--config")
            ->description("Path to a TOML config file. Unspecified options fall back to defaults")
            ->type_name("<CONFIG>")
            ->envname("KVORIL_CONFIG")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Has no environment variable, unlike the other options here, so it can be requested only on
    // the command line.
    print_config = app.add_flag("--print-config")
                       ->description("Print the effective configuration as TOML and exit");
#define KVORIL_CLI_ADD(field, type, section, key, help) declare<type>(field, #field, help);
    KVORIL_CLI_KEY_OPTIONS(KVORIL_CLI_ADD)
#undef KVORIL_CLI_ADD
  }

  template <class T>
  void declare(Declared& d, std::string_view field, std::string_view help) {
    // The name, the placeholder and the variable all come from the field: mqtt_port gives
    // --mqtt-port, <MQTT_PORT> and KVORIL_MQTT_PORT.
    d.name = dashed(field);
    std::string text(help);
    const std::string more = accepted(static_cast<T*>(nullptr));
    if (!more.empty()) text += text.empty() ? more : "\n" + more;
    d.option = app.add_option(d.name)
                   ->description(text)
                   ->type_name("<" + upper(field) + ">")
                   ->envname("KVORIL_" + upper(field))
                   ->expected(1);
    // A list keeps the values of every occurrence: "--seeds a:1,b:2 --seeds c:3" gives three
    // entries. For the other types a repeated option replaces the earlier value.
    if (is_list(static_cast<T*>(nullptr))) {
      d.option->delimiter(',')->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      d.option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
  }
};

std::string usage_line() {
  return "Usage: kvoril [OPTIONS]\n\nFor more information, try '--help'.\n";
}

Exit command_line_error(const std::string& message) {
  return Exit{2, "", "error: " + message + "\n\n" + usage_line()};
}

// Returns an Exit on failure. An empty result means either that the option was absent, with `out`
// left as it was, or that its value was stored.
template <class T>
std::optional<Exit> take(const Declared& d, std::optional<T>& out) {
  if (d.option->count() == 0) return std::nullopt;
  const std::vector<std::string>& results = d.option->results();
  for (const std::string& r : results) {
    // Checked before conversion, and the message leaves the value out, so the broken bytes are not
    // echoed.
    if (!base::is_valid_utf8(r)) {
      return command_line_error("invalid UTF-8 was detected in the value of '" + d.name + "'");
    }
  }
  auto v = convert(results, static_cast<T*>(nullptr));
  if (auto* bad = std::get_if<Bad>(&v)) {
    // Names the option even when the value came from its variable. List conversion cannot fail, so
    // the last value is the one that was refused.
    return command_line_error("invalid value '" + results.back() + "' for '" + d.name + " " +
                              d.option->get_type_name() + "': " + bad->reason);
  }
  out = std::move(std::get<T>(v));
  return std::nullopt;
}

}  // namespace

std::variant<Cli, Exit> parse(const std::vector<std::string>& args) {
  Parser p;
  // CLI11's vector overload takes arguments from the back, so they are handed over in reverse.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The help and version exceptions derive from ParseError, so their handlers must stay ahead of
    // the general one; otherwise --help would end as an error with code 2.
    p.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Exit{0, help_text(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return Exit{0, help_text(), ""};
  } catch (const CLI::CallForVersion&) {
    return Exit{0, "kvoril 0.196.8\n", ""};
  } catch (const CLI::ParseError& e) {
    return command_line_error(e.what());
  }
  Cli cli;
  if (p.config->count() > 0) {
    // --config is not in the key list, so it does not pass through take and needs its own UTF-8
    // check.
    const std::string& path = p.config->results().back();
    if (!base::is_valid_utf8(path)) {
      return command_line_error("invalid UTF-8 was detected in the value of '--config'");
    }
    cli.config = path;
  }
  cli.print_config = p.print_config->count() > 0;
// Runs in list order and returns at the first bad value, so of two bad options the one declared
// earlier is reported.
#define KVORIL_CLI_TAKE(field, type, section, key, help) \
  if (auto e = take<type>(p.field, cli.field)) return *e;
  KVORIL_CLI_KEY_OPTIONS(KVORIL_CLI_TAKE)
#undef KVORIL_CLI_TAKE
  return cli;
}

std::variant<Cli, Exit> parse_and_scrub(int argc, char** argv) {
  std::vector<std::string> args;
  // Copies the arguments before anything is overwritten, so the result keeps the real values.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = parse(args);
  // Overwrite secret values where they sit in the argument vector, whether given as
  // "--opt value" or "--opt=value".
  for (int i = 1; i < argc; ++i) {
    for (const char* secret : {"--superuser-password", "--internode-token"}) {
      const std::size_t n = std::strlen(secret);
      char* arg = argv[i];
      // "--internode-token abc" leaves "***" in the next argument; the length and the terminator
      // stay as they were.
      if (std::strcmp(arg, secret) == 0 && i + 1 < argc) {
        std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
      } else if (std::strncmp(arg, secret, n) == 0 && arg[n] == '=') {
        std::memset(arg + n + 1, '*', std::strlen(arg + n + 1));
      }
    }
  }
  return result;
}

void apply(const Cli& cli, kvoril_config::Config& config) {
// The recorded name is section and key, not the field: mqtt_port sets config.mqtt.port and adds
// "mqtt.port". Keys are appended without a duplicate check, so a second call on the same
// configuration lists them again.
#define KVORIL_CLI_APPLY(field, type, section, key, help) \
  if (cli.field) {                                       \
    config.section.key = *cli.field;                     \
    config.given.keys.push_back(#section "." #key);      \
  }
  KVORIL_CLI_KEY_OPTIONS(KVORIL_CLI_APPLY)
#undef KVORIL_CLI_APPLY
}

std::string help_text() {
  Parser p;
  return p.app.help();
}

}  // namespace kvoril::cli
