#pragma once
// The two kinds of table: keys only, or keys each carrying a byte range.

#include "wendrix_sstable/value.h"

namespace wendrix_sstable {

struct VoidSSTable {
  using ValueReader = value::VoidValueReader;
  using ValueWriter = value::VoidValueWriter;
  using Value = VoidValue;
};

struct RangeSSTable {
  using ValueReader = value::RangeValueReader;
  using ValueWriter = value::RangeValueWriter;
  using Value = ByteRange;
};

}  // namespace wendrix_sstable
