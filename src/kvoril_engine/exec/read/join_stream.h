#pragma once
// Two-table hash joins answered without merged documents. Each side keeps, per row, only the
// top-level columns the statement reads, decoded straight from the stored bytes; the right side
// is read first and hashed on its key, the left side streams past (on the workers of a parallel
// fold when the table is large) and each joined pair is evaluated on a view that looks up a name
// exactly as the merged document of the pair would. Only the projected values and the ORDER BY
// values of a joined row are kept, so the statement's byte budget counts the output rows.
//
// The rows, their order and every value equal what gather_join_docs and the row pipeline give:
// left rows in key order, each followed by its matching right rows in key order, then the
// padded row of an unmatched left row.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/read/pipeline.h"

namespace kvoril_engine::exec {

struct JoinSide {
  std::string table;
  std::string binding;
  std::vector<std::string> names;  // the top-level columns read from this side's rows
  Projection projection;           // the same names as a set
};

// A column name resolved once against the two sides' slots, read as PairRow reads it.
struct JoinColumn {
  enum class Kind : std::uint8_t { Left, Right, Either };
  Kind kind = Kind::Either;
  // Left/Right: the slot of the binding's column; Either: the slots of the head on each side.
  std::optional<std::size_t> left_slot;
  std::optional<std::size_t> right_slot;
  std::string rest;       // the path inside the slot's value, empty for the value itself
  std::string past_head;  // Right: the path after the binding, read in the left column of that
                          // name when the right side is absent
};

struct JoinStreamPlan {
  JoinSide left;
  JoinSide right;
  bool outer = false;     // LEFT JOIN: an unmatched left row is kept with the right side absent
  std::string left_key;   // the key as the ON condition names it, read in the left row
  std::string right_key;  // the key's path inside the right row
  JoinColumn left_key_column;
  JoinColumn right_key_column;  // resolved as the path inside the right binding
  // The operands of an ON that is one comparison of two columns.
  std::optional<std::pair<JoinColumn, JoinColumn>> on_operands;
  std::vector<std::optional<JoinColumn>> item_columns;  // per select item that is a column
  // No WHERE or ORDER BY, and every select item and both operands of an ON that is one
  // comparison name a column of one side: a column missing from a row then reads as NULL.
  bool direct = false;
};

// Absent unless the statement is a single INNER or LEFT JOIN with a hash-join key pair, distinct
// binding names, no grouping, HAVING, UNION, `*` item, search clause or AFTER cursor, and no
// reference to a whole table row; with LIMIT or OFFSET (and no DISTINCT) every item must be a
// column, so no row past the limit is evaluated.
std::optional<JoinStreamPlan> plan_join_stream(const Select& select);

PipeResult<ResultSet> run_join_stream(const Select& select, Cluster& cluster,
                                      const JoinStreamPlan& plan);

}  // namespace kvoril_engine::exec
