#pragma once
// Secondary and geo index entries kept in step with row writes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

using PendingMap = Database::PendingMap;

// ---- Secondary and geo index entry upkeep (index_upkeep.cc) ----
// Entries carry fresh stamps of the index engine's own clock; an index without an open engine
// (a global one) is skipped.
EResult<void> index_put(Database& db, const std::string& name,
                        const std::vector<std::string>& paths, const Document& doc,
                        const Bytes& pk);
// With `pending` the tombstones are left unsynced and recorded there.
EResult<void> index_del(Database& db, const std::string& name,
                        const std::vector<std::string>& paths, const Document& doc, const Bytes& pk,
                        PendingMap* pending = nullptr);
// As index_put without the syncs: the commit of the last entry, when one was written.
EResult<std::optional<PendingCommit>> index_put_deferred(Database& db, const std::string& name,
                                                         const std::vector<std::string>& paths,
                                                         const Document& doc, const Bytes& pk);
// Removes the secondary and geo entries of the version stored now under `key`.
EResult<void> index_del_previous(Database& db, std::string_view table, const Bytes& key,
                                 PendingMap* pending = nullptr);
// The write path's form: the version stored now, read before the row is written (none when
// the table has no local secondary or geo index), and, once the new row and its entries are
// appended, tombstones for the entries of that version the new one does not give. A process
// killed between the appends can leave an entry no row gives, never a row without its entry.
EResult<std::optional<Document>> indexed_version(const Database& db, std::string_view table,
                                                 const Bytes& key);
EResult<void> index_del_stale(Database& db, std::string_view table, const Bytes& key,
                              const Document& old, const Document& doc, PendingMap& pending);
EResult<void> maintain_geo_put(Database& db, std::string_view table, const Document& doc,
                               const Bytes& key, PendingMap* pending = nullptr);
EResult<void> maintain_geo_del(Database& db, std::string_view table, const Document* doc,
                               const Bytes& key, PendingMap* pending = nullptr);

}  // namespace kvoril_engine::exec
