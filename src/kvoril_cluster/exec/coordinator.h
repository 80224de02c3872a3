#pragma once
// Coordinator: what one statement outside a transaction does on the cluster, at the statement's
// consistency byte. It holds nothing but the node and that byte, so any number of statements
// use their own at once.
//
// Unique indexes hold across members through one claim row per (index, value) in the index's
// "__uniq__" side table, changed only by compare-and-set. A claim record is a document:
//   "owner"    Bytes  primary key of the row that holds the value
//   "at"       Int    wall-clock ms of the last claim or release
//   "released" Bool   present and true once the owner gave the value up
// A claim blocks other rows while its owner's row holds the value, released or not; an
// unreleased claim whose owner no longer holds the value still blocks them for kClaimGraceMs
// after its "at": the claimant's row write may still be on its way.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/error.h"
#include "kvoril_sql/statement.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::exec {

inline constexpr std::int64_t kClaimGraceMs = 10'000;

class Coordinator {
 public:
  template <class T>
  using R = std::expected<T, kvoril_engine::EngineError>;
  using Bytes = node::Node::Bytes;
  using Document = kvoril_types::value::Document;

  Coordinator(std::shared_ptr<node::Node> node, std::uint8_t consistency)
      : node_(std::move(node)), consistency_(consistency) {}

  node::Node& node() const { return *node_; }
  std::uint8_t consistency() const { return consistency_; }

  // Before a row changes from `old` to `fresh` (none: no row): claims the row's new value of
  // every unique index whose value changes, then releases the old one. A value another live row
  // holds, or an unreleased claim younger than the grace, refuses with a unique violation; an
  // owner row that cannot be read refuses with the read's error. Claims made for earlier indexes
  // stay.
  R<void> uniq_maintain(std::string_view table, const Bytes& key,
                        const std::optional<Document>& old, const std::optional<Document>& fresh);

  // UPDATE of rows whose keys are known, each row by compare-and-set so that the filter and the
  // assignments apply to the row as it is when it changes. None (not handled) for a table with a
  // unique index, a global index or a large-value threshold: the caller updates those itself.
  // Rows changed before an error stay changed.
  R<std::optional<std::uint64_t>> cas_update_rows(const kvoril_sql::ast::Update& update,
                                                  const std::vector<Bytes>& keys);

 private:
  std::shared_ptr<node::Node> node_;
  std::uint8_t consistency_;
};

// The statement's change of one row: none when the filter rejects it; every assignment reads the
// row as it was before the update.
std::expected<std::optional<kvoril_types::value::Document>, kvoril_engine::EngineError> updated_row(
    const kvoril_sql::ast::Update& update, const kvoril_types::value::Document& row);

}  // namespace kvoril_cluster::exec
