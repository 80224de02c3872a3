#pragma once
// Joins: every table of the FROM clause read whole through the Cluster, the joined rows built in
// memory one JOIN clause at a time, each joined row turned into one merged document, and the
// merged documents that satisfy WHERE handed back for the row pipeline.
//
// A merged document holds, per table, a field named by its binding (alias, else the table's own
// name) with the whole row, and the rows' columns at the top level, the first table to supply a
// name winning; a binding name is never overwritten by a column. The missing side of an outer
// join is absent, not NULL.
//
// An inner, left or cross join whose ON has a conjunct `column = column` between the new table
// and the earlier ones runs as a hash join on that pair; every other join is a nested loop. The
// whole ON is evaluated on every candidate pair either way. Joined rows are charged to the
// statement's byte budget, so a runaway cross join fails instead of exhausting memory.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/read/pipeline.h"

namespace kvoril_engine::exec {

// (binding name, row or none), in FROM-then-JOIN order.
using JoinTuple = std::vector<std::pair<const std::string*, const Document*>>;

PipeResult<std::vector<Document>> gather_join_docs(const Select& select, Cluster& cluster);

Document merge_tuple(const JoinTuple& tuple);
// As merge_tuple, keeping only the top-level names in `keep` (all when null).
Document merge_tuple_kept(const JoinTuple& tuple, const std::set<std::string>* keep);

// The hash key of a join value: numbers that compare equal share one key, whatever their kind,
// and a text that names an instant has the instant's key; none for NULL and NaN.
std::optional<std::string> join_hash_key(const Value& value);
// The same into a reused buffer; false (the buffer unspecified) when there is none.
bool join_hash_key_into(const Value& value, std::string& key);
// Whether a value may equal values that do not share its hash key (an array equals the values it
// holds; a decimal too wide for exact doubles may round apart from an equal number): such a
// value meets every row of the other side.
bool join_key_is_loose(const Value& value);
// The same in parts: a number's key is '\0' and the 8 bytes of `bits` (least significant
// first), any other key is `other` whole.
enum class JoinKeyKind : std::uint8_t { None, Number, Other };
JoinKeyKind join_hash_key_parts(const Value& value, std::uint64_t& bits, std::string& other);

namespace equi_key_paths {
// The AND-conjuncts of the expression, left to right.
void conjuncts(const Expr& expr, std::vector<const Expr*>& out);
// The hash-join key pair of an ON condition for the table bound as `binding`: the path of the
// earlier tables' value (looked up in the joined row so far) and the path inside the new row.
std::optional<std::pair<std::string, std::string>> key_pair(const Expr& on,
                                                            const std::string& binding);
}  // namespace equi_key_paths

// The binding names, which `*` must not expand; empty without a JOIN.
HiddenColumns join_hidden_keys(const Select& select);

// The binding name of a table reference: the alias, else the last component of the name.
std::string binding_name(const std::string& table, const std::string& alias);

}  // namespace kvoril_engine::exec
