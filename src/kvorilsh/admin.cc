// The shell's administration requests and peer discovery.

#include <cstdio>
#include <set>

#include "base/json.h"
#include "kvorilsh/cluster.h"
#include "kvorilsh/shell.h"

namespace kvorilsh {
namespace {

void err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}
void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The writer adds the surrounding quotes and the escapes, so callers join the result into JSON
// text without quoting it again.
std::string json_string(std::string_view s) {
  base::json::Writer w;
  w.string(s);
  return w.take();
}

constexpr const char* kNotConnected = "not connected to a server (running with --local)\n";

// A missing key, a value that is not an array and elements that are not strings are skipped
// silently, so an empty result does not say which of them occurred.
std::vector<std::string> strings_under(const base::json::Value& doc, std::string_view key) {
  std::vector<std::string> out;
  const base::json::Value* v = doc.find(key);
  if (!v || !v->as_array()) return out;
  for (const auto& e : *v->as_array())
    if (const std::string* s = e.as_string()) out.push_back(*s);
  return out;
}

}  // namespace

std::string json_kv(std::string_view name, std::string_view value) {
  return "{" + json_string(name) + ":" + json_string(value) + "}";
}

std::string json_kv2(std::string_view key, std::string_view value) {
  return "{\"key\":" + json_string(key) + ",\"value\":" + json_string(value) + "}";
}

// Keeps the order of endpoints and leaves out those also listed as resyncing: endpoints n1, n2, n3
// with n2 resyncing give n1, n3. A body that does not parse gives an empty list.
std::vector<std::string> peers_from_status(std::string_view body) {
  auto doc = base::json::parse(body);
  if (!doc) return {};
  auto resyncing = strings_under(*doc, "resyncing_endpoints");
  std::set<std::string> skip(resyncing.begin(), resyncing.end());
  std::vector<std::string> out;
  for (auto& e : strings_under(*doc, "endpoints"))
    if (!skip.contains(e)) out.push_back(std::move(e));
  return out;
}

// The request carries no credentials. A failed one ends in an empty list, the same answer as for a
// cluster without eligible peers.
std::vector<std::string> discover_peers(const std::vector<std::string>& rest_endpoints,
                                        const std::optional<RestTls>& tls) {
  auto r = http::get(rest_endpoints, "/status", std::nullopt, tls);
  if (!r) return {};
  return peers_from_status(r->body);
}

// Empty in local mode, where the backend is not Remote. Otherwise the list is worked out afresh on
// each call from what the client reports then.
std::vector<std::string> Shell::rest_targets() const {
  const auto* remote = std::get_if<Backend::Remote>(&backend.value);
  if (!remote) return {};
  return rest_targets_of(remote->client->endpoint(), remote->client->endpoints(), rest_port);
}

// Sends the user's credentials, unlike rest_get, which passes nullopt.
void Shell::rest_admin(std::string_view path, std::string_view body) {
  if (local()) return err(kNotConnected);
  auto r = http::post(rest_targets(), path, body, credentials_of(user, password), rest_tls);
  if (!r) return err("error: " + r.error() + "\n");
  http::print_body(r->body);
}

void Shell::rest_cluster() {
  if (local()) return err(kNotConnected);
  auto r = http::post(rest_targets(), "/admin/status", "", credentials_of(user, password), rest_tls);
  if (!r) return err("error: " + r.error() + "\n");
  cluster::render(r->body);
}

// raw writes the body unchanged to stdout; otherwise print_body decides its form.
void Shell::rest_get(std::string_view path, bool raw) {
  if (local()) return err(kNotConnected);
  auto r = http::get(rest_targets(), path, std::nullopt, rest_tls);
  if (!r) return err("error: " + r.error() + "\n");
  if (raw) return out(r->body);
  http::print_body(r->body);
}

void Shell::ui_info() {
  if (local()) {
    err(kNotConnected);
    err("the web UI is served by a network node (not in --local mode)\n");
    return;
  }
  for (const auto& t : rest_targets()) {
    // Each node is asked through a list of its own, so that the answer can be put down to that
    // node. An unreachable node is reported and the loop goes on.
    auto r = http::get({t}, "/ui/meta", std::nullopt, rest_tls);
    if (!r) {
      err("http://" + t + "/ui — unreachable: " + r.error() + "\n");
    } else if (r->status == 200) {
      out("http://" + t + "/ui — enabled\n");
    } else if (r->status == 404) {
      out("http://" + t + "/ui — disabled (\\ui on to enable)\n");
    } else {
      err("http://" + t + "/ui — unexpected HTTP " + std::to_string(r->status) + "\n");
      return;
    }
  }
}

}  // namespace kvorilsh
