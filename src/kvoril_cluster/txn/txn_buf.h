#pragma once
// The state of one open atomic partition transaction and the connection slot that holds it.
// Kept free of the node's header: the server's session entry includes it through executor.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_types/value.h"

namespace kvoril_cluster::txn {

using Bytes = std::vector<std::uint8_t>;
// (stored table name, row key bytes): ordered by table name, then by key bytes.
using WriteKey = std::pair<std::string, Bytes>;
// A present document is a put, an absent one a deletion.
using WriteMap = std::map<WriteKey, std::optional<kvoril_types::value::Document>>;

struct TxnBuf {
  std::string database;
  std::vector<std::string> partition_columns;
  // Shared by the leading components of every row key in the partition; also the key of the
  // partition's manifest row.
  Bytes partition_prefix;
  // "<node id>:<physical>:<logical>" of a stamp read at BEGIN.
  std::string nonce;
  WriteMap writes;
  // Only grows: a rewritten row counts twice.
  std::uint64_t buffered_bytes = 0;
};

}  // namespace kvoril_cluster::txn
