/*
 * Converts object names between the form users write and the form that is stored, and refuses
 * names that cannot be stored. A name in the default database is stored bare; one in another
 * database has that database and kSeparator in front. qualify builds the stored form and split
 * takes it apart, so display_name and humanize_error can show it relative to the session's
 * database. The conversions do not validate; that is left to the check functions.
 */
#include "kvoril_engine/names.h"

#include <fmt/format.h>

#include "base/result.h"

namespace kvoril_engine::names {
namespace {

// Grant objects are stored as texts; these prefixes make a text mean something other than a
// table or procedure of "default".
constexpr std::string_view kGrantPrefixes[] = {"db:", "topic:", "proc:"};

EngineError bad_name(std::string_view what, std::string_view name, std::string_view why) {
  return EngineError::constraint(
      fmt::format("invalid {} name {}: {}", what, error::quote_name(name), why));
}

std::expected<void, EngineError> check_path_part(std::string_view part, std::string_view what,
                                                 std::string_view whole) {
  if (part.empty()) return std::unexpected(bad_name(what, whole, "a name may not be empty"));
  if (part == "." || part == "..") {
    return std::unexpected(bad_name(what, whole, "a name may not be \".\" or \"..\""));
  }
  for (char c : part) {
    // Plain char may be signed, so without the cast a UTF-8 byte such as 0xc3 could be negative,
    // fall below 0x20 and be refused as a control character.
    auto byte = static_cast<unsigned char>(c);
    if (byte == '/') return std::unexpected(bad_name(what, whole, "a name may not contain \"/\""));
    if (byte < 0x20 || byte == 0x7f) {
      return std::unexpected(bad_name(what, whole, "a name may not contain control characters"));
    }
  }
  for (std::string_view prefix : kGrantPrefixes) {
    if (part.starts_with(prefix)) {
      return std::unexpected(
          bad_name(what, whole, fmt::format("a name may not start with \"{}\"", prefix)));
    }
  }
  return {};
}

}  // namespace

// Cuts at the first separator only, so a further one stays in the name. The name is a view into
// stored, which must outlive it.
std::pair<std::string_view, std::string_view> split(std::string_view stored) {
  std::size_t sep = stored.find(kSeparator);
  if (sep == std::string_view::npos) return {kDefaultDatabase, stored};
  return {stored.substr(0, sep), stored.substr(sep + 1)};
}

std::string qualify(std::string_view database, std::string_view name) {
  if (database == kDefaultDatabase) return std::string(name);
  std::string out;
  out.reserve(database.size() + 1 + name.size());
  out.append(database);
  out.push_back(kSeparator);
  out.append(name);
  return out;
}

// Only the first dot separates: "a.b.c" is table b.c in database a. A table whose own name has a
// dot therefore needs its database written in front.
std::string resolve_table_ref(std::string_view reference, std::string_view session_database) {
  std::size_t dot = reference.find('.');
  if (dot == std::string_view::npos) return qualify(session_database, reference);
  return qualify(reference.substr(0, dot), reference.substr(dot + 1));
}

std::string display_name(std::string_view stored, std::string_view session_database) {
  auto [database, bare] = split(stored);
  if (database == session_database) return std::string(bare);
  return fmt::format("{}.{}", database, bare);
}

// For these four kinds the error text is a stored name. Apply this once per error: "orders",
// already shortened for session sales, would come out as "default.orders" the second time.
EngineError humanize_error(EngineError err, std::string_view session_database) {
  switch (err.kind()) {
    case EngineError::Kind::TableNotFound:
    case EngineError::Kind::TableExists:
    case EngineError::Kind::IndexNotFound:
    case EngineError::Kind::IndexExists:
      err.text() = display_name(err.text(), session_database);
      break;
    default:
      break;
  }
  return err;
}

bool valid_database_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Names in "default" are stored without a prefix, so it cannot be created as a database of its
  // own.
  if (name == kDefaultDatabase) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, EngineError> check_object_name(std::string_view bare, std::string_view what) {
  return check_path_part(bare, what, bare);
}

// The second part is checked with any further separator still in it, which then fails as a control
// character.
std::expected<void, EngineError> check_stored_name(std::string_view stored, std::string_view what) {
  std::size_t sep = stored.find(kSeparator);
  if (sep == std::string_view::npos) return check_path_part(stored, what, stored);
  KV_TRY(check_path_part(stored.substr(0, sep), what, stored));
  return check_path_part(stored.substr(sep + 1), what, stored);
}

}  // namespace kvoril_engine::names
