// Bulk bodies from the network: the NDJSON reader never crashes, refuses with one of its own
// messages, and what it accepts it reads back the same once written out again with every index
// and id explicit.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/fuzz_util.h"
#include "kvoril_server/es/bulk.h"

namespace {

using kvoril_server::es::Action;
using kvoril_server::es::Json;

std::string shown(const Action& a) {
  std::string out = std::string(a.name()) + " " + a.index + " " + (a.id_error ? "!" : a.id);
  if (a.source) out += " " + base::json::to_string_compact(*a.source);
  return out;
}

// One action as a client would send it, naming its index and id.
std::string written(const Action& a) {
  Json meta = Json::object();
  // An id of a kind that makes none is written as another such kind.
  meta.add_member("_id", a.id_error ? Json::array() : Json(a.id));
  meta.add_member("_index", a.index);
  Json line = Json::object();
  line.add_member(std::string(a.name()), std::move(meta));
  std::string out = base::json::to_string_compact(line) + "\n";
  if (a.source) out += base::json::to_string_compact(*a.source) + "\n";
  return out;
}

// A string member of an action's value as the JSON reader reads the line: none when absent or
// not a string.
std::optional<std::string_view> string_member(const Json& meta, std::string_view name) {
  const Json* m = meta.is_object() ? meta.find(name) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(*m->as_string());
}

// Every line the plain readings take reads the same through the JSON reader.
void check_plain_lines(std::string_view body) {
  while (!body.empty()) {
    const std::size_t lf = body.find('\n');
    std::string_view line = body.substr(0, lf);
    body = lf == std::string_view::npos ? std::string_view{} : body.substr(lf + 1);
    // Trimmed as the reader trims its lines.
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    line.remove_prefix(std::min(line.find_first_not_of(kSpace), line.size()));
    line.remove_suffix(line.size() - std::min(line.find_last_not_of(kSpace) + 1, line.size()));
    if (auto doc = kvoril_server::es::plain_document(line)) {
      auto read = base::json::parse(line);
      FUZZ_CHECK(read.has_value(), "a plain document the reader refuses: " + std::string(line));
      const std::string as_read = base::json::to_string_compact(*doc);
      doc->sort_keys();
      FUZZ_CHECK(base::json::to_string_compact(*doc) == as_read,
                 "a plain document not in key order: " + std::string(line));
      read->sort_keys();
      FUZZ_CHECK(*doc == *read &&
                     base::json::to_string_compact(*doc) == base::json::to_string_compact(*read),
                 "a plain document read otherwise: " + std::string(line));
    }
    const auto head = kvoril_server::es::plain_action_head(line);
    if (!head) continue;
    auto parsed = base::json::parse(line);
    FUZZ_CHECK(parsed.has_value() && parsed->is_object() && !parsed->as_object()->empty(),
               "a plain action line the reader refuses: " + std::string(line));
    parsed->sort_keys();
    const auto& [name, meta] = parsed->as_object()->front();
    const std::size_t members = std::size_t{head->index.has_value()} + head->id.has_value();
    FUZZ_CHECK(name == head->name && meta.is_object() &&
                   string_member(meta, "_index") == head->index &&
                   string_member(meta, "_id") == head->id && meta.as_object()->size() == members,
               "a plain action line read otherwise: " + std::string(line));
  }
}

bool known_refusal(const std::string& m) {
  for (std::string_view prefix :
       {"bulk body must be UTF-8 NDJSON", "bad action line: ", "action must be an object",
        "empty action", "unsupported bulk action '", "bulk action needs _index",
        "bad source line: ", "action missing its source line"})
    if (m.starts_with(prefix)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Odd lengths come with a default index from the URL.
  const std::optional<std::string> index =
      size % 2 == 1 ? std::optional<std::string>("idx") : std::nullopt;
  if (base::is_valid_utf8(body)) check_plain_lines(body);
  auto actions = kvoril_server::es::parse_bulk(body, index);
  // The check that runs before any action reads the body as the parser does.
  auto checked = kvoril_server::es::check_bulk(body, index);
  FUZZ_CHECK(checked.has_value() == actions.has_value() &&
                 (checked || checked.error() == actions.error()),
             "the check and the parser disagree");
  if (!actions) {
    FUZZ_CHECK(known_refusal(actions.error()), "unknown refusal: " + actions.error());
    return 0;
  }
  std::string again;
  for (const Action& a : *actions) {
    FUZZ_CHECK(a.source.has_value() == (a.kind != Action::Kind::Delete),
               "source presence does not follow the action: " + shown(a));
    again += written(a);
  }
  auto reread = kvoril_server::es::parse_bulk(again, std::nullopt);
  FUZZ_CHECK(reread.has_value(), "written actions do not read back: " + reread.error());
  FUZZ_CHECK(reread->size() == actions->size(), "action count changed");
  for (std::size_t i = 0; i < actions->size(); ++i)
    FUZZ_CHECK(shown((*actions)[i]) == shown((*reread)[i]),
               shown((*actions)[i]) + " read back as " + shown((*reread)[i]));
  return 0;
}
