// kvoril-query: a tiny client of the binary protocol. Each argument after the options is one
// SQL statement, sent in order on one connection; the answers are printed as text.
//
//   kvoril-query [--addr HOST:PORT] [--user U] "CREATE TABLE t (id INT, PRIMARY KEY (id))" ...
//
// The password comes from KVORIL_PASSWORD, so it never shows in the process list.

#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "kvoril_driver/client.h"

namespace {

// Read straight from the answer's frame: only the texts printed are made.
void print_rows(const kvoril_proto::message::RowSet& rows) {
  for (std::size_t i = 0; i < rows.columns().size(); ++i) {
    std::cout << (i ? "\t" : "") << rows.columns()[i];
  }
  std::cout << '\n';
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::size_t i = 0;
    for (kvoril_proto::message::ValueView v : rows.row(r)) {
      std::cout << (i++ ? "\t" : "");
      if (v.kind() == kvoril_types::value::ValueType::String) {
        std::cout << v.as_string();
      } else {
        std::cout << v.to_value().to_string();
      }
    }
    std::cout << '\n';
  }
  std::cout << "(" << rows.size() << (rows.size() == 1 ? " row)\n" : " rows)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:7000";
  std::string user = "admin";
  std::vector<std::string> statements;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--addr" || arg == "--user") && i + 1 < argc) {
      (arg == "--addr" ? addr : user) = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: kvoril-query [--addr HOST:PORT] [--user USER] SQL...\n"
                   "The password is read from KVORIL_PASSWORD.\n";
      return 0;
    } else {
      statements.push_back(arg);
    }
  }
  const char* pw = std::getenv("KVORIL_PASSWORD");
  auto client = kvoril_driver::Client::connect_inner({addr}, user, pw ? pw : "", std::nullopt,
                                                     std::nullopt);
  if (!client) {
    // Every server answered and said no: name who was refused, once.
    if (client.error().login_refused) {
      std::cerr << "kvoril-query: authentication failed for user \"" << user << "\"\n";
      return 1;
    }
    std::cerr << "kvoril-query: " << client.error().to_string() << '\n';
    if (auto hint =
            kvoril_driver::connect_hint(client.error(), pw != nullptr && *pw != '\0', false)) {
      std::cerr << "hint: " << *hint << '\n';
    }
    return 1;
  }
  int status = 0;
  for (const auto& sql : statements) {
    auto answer = client->execute_rows(sql, client->consistency);
    if (!answer) {
      std::cerr << "kvoril-query: " << answer.error().to_string() << '\n';
      return 1;
    }
    if (const auto* rows = std::get_if<kvoril_proto::message::RowSet>(&*answer)) {
      // A chunk's rows belong to a header that never came: they cannot be printed as a table.
      if (rows->view().is_chunk()) {
        std::cerr << "kvoril-query: unexpected answer\n";
        status = 1;
      } else {
        print_rows(*rows);
      }
      continue;
    }
    const auto& body = std::get<kvoril_driver::Response>(*answer).body;
    if (const auto* m = std::get_if<kvoril_proto::message::Mutation>(&body)) {
      std::cout << "OK, " << m->affected << (m->affected == 1 ? " row\n" : " rows\n");
    } else if (std::holds_alternative<kvoril_proto::message::Ddl>(body)) {
      std::cout << "OK\n";
    } else if (const auto* e = std::get_if<kvoril_proto::message::Error>(&body)) {
      std::cerr << "ERROR: " << e->message << '\n';
      status = 1;
    } else {
      std::cerr << "kvoril-query: unexpected answer\n";
      status = 1;
    }
  }
  return status;
}
