/*
 * Holds the words of the configuration's enumerations and converts between words and values. There
 * are two separate sets of tables: the EnumWord tables pair each accepted file or JSON word with a
 * number and are handed out through enum_info, while the CliWord tables are searched by from_cli,
 * which takes a word's position as its value. The to_word functions go the other way and return
 * one canonical word per value. A new enumerator therefore has to be added to its tables and to
 * its to_word together.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kvoril_config/config.h"
#include "kvoril_config/fields.h"

namespace kvoril_config {
namespace {

// The numbers must equal the enumerators' values in config.h; nothing here checks that they agree.
constexpr std::array kNodeRoleWords{fields::EnumWord{"member", 0}, fields::EnumWord{"agent", 1}};
constexpr std::array kConsistencyWords{fields::EnumWord{"ONE", 0}, fields::EnumWord{"QUORUM", 1},
                                       fields::EnumWord{"ALL", 2}};
// Listed in the order the unknown-variant error names them; the legacy words map onto the
// canonical values.
constexpr std::array kInternodeAuthWords{
    fields::EnumWord{"disabled", 0}, fields::EnumWord{"none", 0},  fields::EnumWord{"off", 0},
    fields::EnumWord{"keyfile", 1},  fields::EnumWord{"token", 1}, fields::EnumWord{"cert", 2},
    fields::EnumWord{"x509", 2}};
// Several words may share a number, so reading and writing are not symmetric: "require" is read as
// 2, and to_word gives "required" for that value.
constexpr std::array kClientTlsWords{
    fields::EnumWord{"disabled", 0},      fields::EnumWord{"off", 0},
    fields::EnumWord{"opportunistic", 1}, fields::EnumWord{"opt", 1},
    fields::EnumWord{"require", 2},       fields::EnumWord{"required", 2}};
constexpr std::array kKekSourceWords{fields::EnumWord{"keyfile", 0}, fields::EnumWord{"kms", 1}};

// The order is significant: moving an entry changes the value its word yields.
constexpr std::array kNodeRoleCli{
    CliWord{"member", "Full read/write authoritative replica"},
    CliWord{"agent", "Read-through cache holding a configurable subset; forwards writes"}};
constexpr std::array kConsistencyCli{CliWord{"one", ""}, CliWord{"quorum", ""}, CliWord{"all", ""}};
constexpr std::array kInternodeAuthCli{
    CliWord{"none", ""},
    CliWord{"token", "Shared-secret challenge-response. (Accepts the legacy name `keyfile`.)"},
    CliWord{"cert", "Mutual TLS with a shared CA. (Accepts the legacy name `x509`.)"}};
constexpr std::array kKekSourceCli{CliWord{"keyfile", ""}, CliWord{"kms", ""}};

// Folds only A to Z, independent of the locale; other bytes must be equal as they stand. For
// example "Quorum" equals "quorum", since 'Q' - 'A' + 'a' is 'q'.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The command-line words are listed in value order, so a word's index is its value.
template <class E, std::size_t N>
std::optional<E> from_cli(const std::array<CliWord, N>& words, std::string_view word) {
  // For the consistency words, "ALL" matches "all" at index 2 and gives Consistency::ALL. An empty
  // or unknown word matches no entry and gives nullopt.
  for (std::size_t i = 0; i < N; ++i) {
    if (equals_ignoring_ascii_case(words[i].word, word)) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

namespace fields {
template <>
const EnumInfo& enum_info<NodeRole>() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. The word table it points to has static storage as well.
  static const EnumInfo info{"NodeRole", kNodeRoleWords.data(), kNodeRoleWords.size()};
  return info;
}
template <>
const EnumInfo& enum_info<Consistency>() {
  static const EnumInfo info{"Consistency", kConsistencyWords.data(), kConsistencyWords.size()};
  return info;
}
template <>
const EnumInfo& enum_info<InternodeAuth>() {
  // The size passed is the number of words, 7, not the number of enumerators, 3.
  static const EnumInfo info{"InternodeAuth", kInternodeAuthWords.data(),
                             kInternodeAuthWords.size()};
  return info;
}
template <>
const EnumInfo& enum_info<ClientTlsMode>() {
  static const EnumInfo info{"ClientTlsMode", kClientTlsWords.data(), kClientTlsWords.size()};
  return info;
}
template <>
const EnumInfo& enum_info<KekSource>() {
  static const EnumInfo info{"KekSource", kKekSourceWords.data(), kKekSourceWords.size()};
  return info;
}
}  // namespace fields

std::string_view to_word(NodeRole v) { return v == NodeRole::Agent ? "agent" : "member"; }

std::string_view to_word(Consistency v) {
  // With no default label, a compiler can warn when a new enumerator is not handled. A value
  // outside the enumeration leaves the switch and is written as "QUORUM".
  switch (v) {
    case Consistency::ONE:
      return "ONE";
    case Consistency::ALL:
      return "ALL";
    case Consistency::QUORUM:
      break;
  }
  return "QUORUM";
}

// The legacy words never come back out: a value read from "x509" is 2 and is written as "cert".
std::string_view to_word(InternodeAuth v) {
  switch (v) {
    case InternodeAuth::token:
      return "token";
    case InternodeAuth::cert:
      return "cert";
    case InternodeAuth::none:
      break;
  }
  return "none";
}

std::string_view to_word(ClientTlsMode v) {
  switch (v) {
    case ClientTlsMode::opportunistic:
      return "opportunistic";
    case ClientTlsMode::required:
      return "required";
    case ClientTlsMode::off:
      break;
  }
  return "off";
}

std::string_view to_word(KekSource v) { return v == KekSource::kms ? "kms" : "keyfile"; }

std::string_view debug_string(NodeRole v) { return v == NodeRole::Agent ? "Agent" : "Member"; }

// The spans view the constant arrays above, so callers may keep them without copying.
std::span<const CliWord> cli_words_node_role() { return kNodeRoleCli; }
std::span<const CliWord> cli_words_consistency() { return kConsistencyCli; }
std::span<const CliWord> cli_words_internode_auth() { return kInternodeAuthCli; }
std::span<const CliWord> cli_words_kek_source() { return kKekSourceCli; }

// The enumeration has to be named explicitly, because from_cli uses it only in its return type,
// where it cannot be deduced.
std::optional<NodeRole> node_role_from_cli(std::string_view word) {
  return from_cli<NodeRole>(kNodeRoleCli, word);
}
std::optional<Consistency> consistency_from_cli(std::string_view word) {
  return from_cli<Consistency>(kConsistencyCli, word);
}
std::optional<InternodeAuth> internode_auth_from_cli(std::string_view word) {
  return from_cli<InternodeAuth>(kInternodeAuthCli, word);
}
std::optional<KekSource> kek_source_from_cli(std::string_view word) {
  return from_cli<KekSource>(kKekSourceCli, word);
}

}  // namespace kvoril_config
