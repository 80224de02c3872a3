#pragma once
// Triggers over a Database: a trigger is a change stream on its table ("__trg_" + its name, with
// pre-images) and a job carrying that stream's name and the procedure call, which the job runner
// calls once per event of the stream's log. CREATE and DROP need the Database exclusively, SHOW
// only the read side.

#include <string>
#include <string_view>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_sql::ast {
struct CreateTrigger;
}  // namespace kvoril_sql::ast

namespace kvoril_engine::exec {

// The stored name of a trigger's stream: "__trg_" + the bare name, in the trigger's database.
std::string trigger_stream_name(std::string_view stored_trigger);

// A name already held by a job is refused before the stream is created or redefined.
EResult<QueryOutput> create_trigger(Database& db, const kvoril_sql::ast::CreateTrigger& st);
// With IF EXISTS a plain job of the name is left alone.
EResult<QueryOutput> drop_trigger(Database& db, const std::string& stored_name, bool if_exists);
// Columns name, table, predicate, procedure, definer, stream, cursor, last_status, last_error,
// failures: the triggers of one database by stored name.
result::ResultSet show_triggers_in(const Database& db, std::string_view database);

}  // namespace kvoril_engine::exec
