// Role-state texts on untrusted input (CREATE ROLE … GRANTS and the schema snapshots of peers):
// a text that parses renders to a text that parses to the same role; and any role, whatever its
// names and keys hold, renders to a text that reads back as exactly that role.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvoril_auth/rbac.h"
#include "kvoril_engine/exec/ddl/users.h"

namespace {

namespace catalog = kvoril_engine::catalog;
using kvoril_engine::exec::parse_role_state;
using kvoril_engine::exec::render_role_state;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

void check_text(std::string_view text) {
  auto role = parse_role_state(text);
  if (!role) {
    (void)role.error().to_string();
    return;
  }
  const std::string rendered = render_role_state(*role);
  auto back = parse_role_state(rendered);
  FUZZ_CHECK(back.has_value(), "a rendered role does not parse: " + rendered);
  FUZZ_CHECK(*back == *role, "a rendered role reads back differently: " + rendered);
  FUZZ_CHECK(render_role_state(*back) == rendered, "rendering is not stable: " + rendered);
}

void check_role(kvoril_fuzz::Input& in) {
  catalog::AuthRoleDef role;
  const std::size_t grants = in.u8() % 8;
  for (std::size_t i = 0; i < grants && !in.empty(); ++i) {
    std::string privilege(kvoril_auth::rbac::privilege_name(
        static_cast<kvoril_auth::rbac::Privilege>(in.u8() % kvoril_auth::rbac::kPrivilegeCount)));
    if (in.u8() & 1) privilege[0] = static_cast<char>(privilege[0] - 'a' + 'A');
    std::optional<std::string> key;
    if (in.u8() & 1) key = text_of(in.short_bytes());
    role.grants.emplace_back(std::move(privilege), std::move(key));
  }
  const std::size_t inherits = in.u8() % 8;
  for (std::size_t i = 0; i < inherits && !in.empty(); ++i) {
    role.inherits.push_back(text_of(in.short_bytes()));
  }
  const std::string rendered = render_role_state(role);
  auto back = parse_role_state(rendered);
  FUZZ_CHECK(back.has_value(), "a rendered role does not parse: " + rendered);
  FUZZ_CHECK(*back == role, "a rendered role reads back differently: " + rendered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_text(kvoril_fuzz::as_text({data, size}));
  kvoril_fuzz::Input in(data, size);
  check_role(in);
  return 0;
}
