// Bulk bodies from the network: the NDJSON reader never crashes, refuses with one of its own
// messages, and what it accepts it reads back the same once written out again with every index
// and id explicit.

#include <cstdint>
#include <string>
#include <string_view>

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
