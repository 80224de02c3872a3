// Sends one internode request to a peer over a pool whose token is the secret read from the
// first line of standard input (kept off the command line), as a witness's pool does, and prints
// one JSON line: {"answer": the response's debug form} or {"transport": the error text}.
//
//   kvoril_internode_probe PEER ping
//   kvoril_internode_probe PEER put TABLE ID VALUE [STAMP_MS]
//                                 the row {id: ID, v: VALUE}, ID an integer, stamped now or at
//                                 STAMP_MS (a replay of an old write)

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kvoril_cluster/internode/pool.h"
#include "kvoril_cluster/transport/authenticator.h"
#include "kvoril_types/value.h"

namespace {

namespace internode = kvoril_cluster::internode;
namespace tv = kvoril_types::value;
using internode::Request;

int usage() {
  std::cerr << "usage: kvoril_internode_probe PEER ping | put TABLE ID VALUE [STAMP_MS]"
               " (the token on standard input)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string peer = argv[1], op = argv[2];
  std::string token;
  if (!std::getline(std::cin, token) || token.empty()) return usage();
  Request request;
  if (op == "ping" && argc == 3) {
    request = Request::Ping{};
  } else if (op == "put" && (argc == 6 || argc == 7)) {
    const std::int64_t id = std::stoll(argv[4]);
    tv::Document row;
    row.insert("id", tv::Value::from_int(id));
    row.insert("v", tv::Value::from_string(argv[5]));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::uint64_t stamp =
        argc == 7 ? std::stoull(argv[6]) : static_cast<std::uint64_t>(now.count());
    request = Request::Put{argv[3],
                           tv::Value::from_array(tv::Array{tv::Value::from_int(id)}).encode_key(),
                           tv::Value::encode_document(row), {stamp, 0}};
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
