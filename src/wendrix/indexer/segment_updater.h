#pragma once
// The commit-time writer of meta.json.

#include "wendrix/directory/directory.h"
#include "wendrix/error.h"
#include "wendrix/index/index_meta.h"

namespace wendrix::indexer {

// Writes meta.json: the pretty JSON of metas and a line feed. The directory is synced first, so
// every file the new meta.json names is durable before it is relied on; the atomic write then
// replaces the file whole, leaving the previous one in place on failure.
Result<void> save_metas(const index::IndexMeta& metas, const directory::Directory& directory);

}  // namespace wendrix::indexer
