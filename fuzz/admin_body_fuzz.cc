// Administration request bodies from the network: parsing never crashes, a plain body is the
// field whole, and every required field a command carries is non-empty.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz/fuzz_util.h"
#include "kvoril_server/session/admin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<std::string_view, 10> kPaths = {
      "/admin/status",     "/admin/add-node",   "/admin/remove-node", "/admin/repair",
      "/admin/reclaim",    "/admin/slow",       "/admin/config",      "/admin/config/get",
      "/admin/config/set", "/admin/config/set/"};
  // The first byte picks the path; the rest is the body.
  const std::string_view path = kPaths[data[0] % kPaths.size()];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!base::is_valid_utf8(body)) return 0;  // the router hands over decoded text only

  const std::string_view trimmed = base::trim_unicode_whitespace(body);
  auto key = kvoril_server::admin::field(body, "key");
  if (!trimmed.empty() && trimmed.front() != '{') {
    FUZZ_CHECK(key && *key == trimmed, "a plain body is the field");
    FUZZ_CHECK(kvoril_server::admin::opt_field(body) == key, "and the value");
  }
  if (key) FUZZ_CHECK(!key->empty(), "a field is never empty");

  auto cmd = kvoril_server::admin::parse(path, body);
  if (path.back() == '/') FUZZ_CHECK(!cmd, "a trailing slash is no route");
  if (const auto* set = cmd ? std::get_if<kvoril_server::admin::ConfigSet>(&*cmd) : nullptr) {
    FUZZ_CHECK(!set->key.empty(), "a set names its key");
  }
  return 0;
}
