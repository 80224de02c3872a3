#pragma once
// Test support: a primary answering the witness's SQL from a small model (the databases' table
// listings, the cluster name, this witness's registry row), recording every statement sent.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_server/witness_pull/primary.h"

namespace kvoril_server::witness_pull::model {

namespace msg = kvoril_proto::message;

class ModelPrimary final : public PrimarySql {
 public:
  // SHOW TABLES per database; a database not listed here does not exist.
  std::map<std::string, msg::Rows> listings;
  std::optional<std::string> cluster_name;
  bool registered = false;
  std::optional<std::string> alias;
  std::optional<kvoril_types::value::Value> oom_reset_at;
  // Replaces the answer to a statement when it returns one.
  std::function<std::optional<Answer>(std::string_view)> interpose;
  std::vector<std::string> sent;
  std::string current = "default";

  Answer execute(std::string_view sql) override {
    sent.emplace_back(sql);
    if (interpose) {
      if (auto a = interpose(sql)) return *a;
    }
    using kvoril_types::value::Value;
    if (sql.starts_with("USE ")) {
      const std::string db(sql.substr(4));
      if (db != "default" && !listings.contains(db)) {
        return std::unexpected("server error: database '" + db + "' does not exist");
      }
      current = db;
      return PrimaryResponse{msg::Ddl{}};
    }
    if (sql == "SHOW TABLES") return PrimaryResponse{listings[current]};
    if (sql.starts_with("SELECT name FROM cluster_meta")) {
      return one(cluster_name ? std::optional(Value::from_string(*cluster_name)) : std::nullopt);
    }
    if (sql.starts_with("SELECT alias FROM witnesses")) {
      return one(alias ? std::optional(Value::from_string(*alias)) : std::nullopt);
    }
    if (sql.starts_with("SELECT oom_reset_at FROM witnesses")) return one(oom_reset_at);
    if (sql.starts_with("REGISTER WITNESS")) {
      registered = true;
      return PrimaryResponse{msg::Ddl{}};
    }
    return PrimaryResponse{msg::Mutation{1}};
  }

  // The statements sent whose text begins with `prefix`.
  std::vector<std::string> sent_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& s : sent) {
      if (s.starts_with(prefix)) out.push_back(s);
    }
    return out;
  }

 private:
  static Answer one(std::optional<kvoril_types::value::Value> v) {
    msg::Rows rows;
    rows.columns = {"v"};
    if (v) rows.rows.push_back({std::move(*v)});
    return PrimaryResponse{std::move(rows)};
  }
};

}  // namespace kvoril_server::witness_pull::model
