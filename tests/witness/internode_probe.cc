// Sends one internode request to a peer over a pool whose token is the given secret, as a
// witness's pool does, and prints one JSON line: {"answer": the response's debug form} or
// {"transport": the error text}.
//
//   kvoril_internode_probe PEER TOKEN ping
//   kvoril_internode_probe PEER TOKEN table_seq TABLE
//   kvoril_internode_probe PEER TOKEN put TABLE ID VALUE    the row {id: ID, v: VALUE}, ID an integer

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvoril_cluster/internode/pool.h"
#include "kvoril_cluster/transport/authenticator.h"
#include "kvoril_types/value.h"

namespace {

namespace internode = kvoril_cluster::internode;
namespace tv = kvoril_types::value;
using internode::Request;

int usage() {
  std::cerr << "usage: kvoril_internode_probe PEER TOKEN ping | table_seq TABLE | "
               "put TABLE ID VALUE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string peer = argv[1], token = argv[2], op = argv[3];
  Request request;
  if (op == "ping" && argc == 4) {
    request = Request::Ping{};
  } else if (op == "table_seq" && argc == 5) {
    request = Request::TableSeq{argv[4]};
  } else if (op == "put" && argc == 7) {
    const std::int64_t id = std::stoll(argv[5]);
    tv::Document row;
    row.insert("id", tv::Value::from_int(id));
    row.insert("v", tv::Value::from_string(argv[6]));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    request = Request::Put{argv[4], tv::Value::from_array(tv::Array{tv::Value::from_int(id)}).encode_key(),
                           tv::Value::encode_document(row),
                           {static_cast<std::uint64_t>(now.count()), 0}};
  } else {
    return usage();
  }
  auto auth = std::make_shared<const kvoril_cluster::transport::Authenticator>(
      kvoril_cluster::transport::Authenticator::token(
          std::vector<std::uint8_t>(token.begin(), token.end())));
  internode::Pool pool(auth);
  auto answer = pool.call(peer, request, false);
  nlohmann::json out;
  if (answer) {
    out["answer"] = answer->debug_string();
  } else {
    out["transport"] = answer.error().to_string();
  }
  std::cout << out.dump() << "\n";
  return 0;
}
