// Binary-protocol sessions for the Python cluster tests, through the client library.
//
// Reads one JSON request per line on stdin and writes one JSON answer per line on stdout:
//   {"op":"connect","name":N,"addr":"H:P","user":U,"password":P}
//       -> {"ok":true} | {"ok":false,"error":T,"login_refused":B}
//   {"op":"sql","name":N,"sql":S,"consistency":C,"stream":B}
//       -> {"kind":"rows","columns":[..],"rows":[[..]..]} | {"kind":"mutation","affected":K}
//        | {"kind":"ddl"} | {"kind":"error","error":T} | {"kind":"driver","error":T}
//   {"op":"close","name":N} -> {"ok":true}
// Without C the client's own byte goes (QUORUM; the wire refuses 3). With "stream" the statement
// goes as a Stream request and its header, chunks and end are gathered into one "rows" answer
// ("chunks" counts the chunk frames).

#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "kvoril_driver/client.h"
#include "kvoril_proto/frame.h"
#include "kvoril_types/json.h"

namespace {

namespace msg = kvoril_proto::message;
using nlohmann::json;

json rows_json(const std::vector<std::string>& columns, const std::vector<msg::Row>& rows) {
  json out = {{"kind", "rows"}, {"columns", columns}, {"rows", json::array()}};
  for (const auto& row : rows) {
    json r = json::array();
    for (const auto& v : row) r.push_back(json(v));
    out["rows"].push_back(std::move(r));
  }
  return out;
}

json response_json(const msg::Response& r) {
  if (const auto* e = std::get_if<msg::Error>(&r.body)) return {{"kind", "error"}, {"error", e->message}};
  if (const auto* rows = std::get_if<msg::Rows>(&r.body)) return rows_json(rows->columns, rows->rows);
  if (const auto* m = std::get_if<msg::Mutation>(&r.body)) return {{"kind", "mutation"}, {"affected", m->affected}};
  if (std::holds_alternative<msg::Ddl>(r.body)) return {{"kind", "ddl"}};
  return {{"kind", "driver"}, {"error", "unexpected answer: " + r.debug_string()}};
}

json driver_error(std::string text) { return {{"kind", "driver"}, {"error", std::move(text)}}; }

// A Stream request read to its end frame (or an error frame, which may follow rows).
json stream(kvoril_driver::Client& client, const std::string& sql, std::uint8_t consistency) {
  std::vector<std::uint8_t> bytes;
  if (!msg::ClientRequest{msg::Stream{consistency, sql}}.encode_into(bytes)) {
    return driver_error("request too large");
  }
  if (auto w = kvoril_proto::frame::write_frame(client.stream(), bytes); !w) {
    return driver_error(w.error().message);
  }
  std::vector<std::string> columns;
  std::vector<msg::Row> rows;
  int chunks = 0;
  for (;;) {
    auto payload = kvoril_proto::frame::read_frame(client.stream());
    if (!payload) return driver_error(payload.error().message);
    auto r = msg::Response::decode(*payload);
    if (!r) return driver_error(r.error().to_string());
    if (auto* h = std::get_if<msg::RowsHeader>(&r->body)) {
      columns = std::move(h->columns);
    } else if (auto* c = std::get_if<msg::RowsChunk>(&r->body)) {
      ++chunks;
      for (auto& row : c->rows) rows.push_back(std::move(row));
    } else if (std::holds_alternative<msg::RowsEnd>(r->body)) {
      json out = rows_json(columns, rows);
      out["chunks"] = chunks;
      return out;
    } else {
      json out = response_json(*r);
      out["rows_before"] = rows.size();
      return out;
    }
  }
}

}  // namespace

int main() {
  std::map<std::string, kvoril_driver::Client> sessions;
  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      const json req = json::parse(line);
      const std::string op = req.at("op");
      const std::string name = req.value("name", std::string("default"));
      if (op == "connect") {
        auto c = kvoril_driver::Client::connect_inner(
            {req.at("addr").get<std::string>()}, req.value("user", std::string("admin")),
            req.value("password", std::string()), std::nullopt, std::nullopt);
        if (c) {
          sessions.erase(name);
          sessions.emplace(name, std::move(*c));
          answer = {{"ok", true}};
        } else {
          answer = {{"ok", false}, {"error", c.error().to_string()},
                    {"login_refused", c.error().login_refused}};
        }
      } else if (op == "sql") {
        auto it = sessions.find(name);
        if (it == sessions.end()) {
          answer = driver_error("no session " + name);
        } else {
          const std::string sql = req.at("sql");
          const auto level = static_cast<std::uint8_t>(
              req.value("consistency", static_cast<int>(it->second.consistency)));
          if (req.value("stream", false)) {
            answer = stream(it->second, sql, level);
          } else if (auto r = it->second.execute_with(sql, level); r) {
            answer = response_json(*r);
          } else if (r.error().kind == kvoril_driver::DriverError::Kind::Server) {
            answer = {{"kind", "error"}, {"error", r.error().text}};
          } else {
            answer = driver_error(r.error().to_string());
          }
        }
      } else if (op == "close") {
        sessions.erase(name);
        answer = {{"ok", true}};
      } else {
        answer = driver_error("unknown op " + op);
      }
    } catch (const std::exception& e) {
      answer = driver_error(std::string("bad request: ") + e.what());
    }
    std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
  }
  return 0;
}
