#pragma once
// The canonical SQL texts of stored jobs, triggers and procedures. The catalog keeps these texts
// and parses them again when it loads; each reads back to the definition it was rendered from.
//
//   CREATE JOB [IF NOT EXISTS ]<name> ON SCHEDULE <KIND> '<schedule>' <call_sql>
//       DEFINER '<definer>'[ WITH (k = 'v', …)]
//   CREATE TRIGGER [IF NOT EXISTS ]<name> ON <table> WHEN (<predicate_sql>) <call_sql>
//       <ten blanks>DEFINER '<definer>'[ WITH (k = 'v', …)]
//   CREATE PROCEDURE [IF NOT EXISTS ]<name>(<param> <TYPE>, …) DEFINER '<definer>'
//       BEGIN <body_sql> END
// Quoted values double every '. Names are written bare when they are plain words that are not
// reserved, and in double quotes (inner ones doubled) otherwise. A table name is cut at its first
// point only, into the database and the table's own name, so that a name holding points
// (db."my.table") reads back as the same text; names without points render as they always did.

#include <string>
#include <string_view>
#include <vector>

#include "kvoril_sql/definitions.h"

namespace kvoril_sql::ast {

std::string render_create_job(std::string_view name, bool if_not_exists,
                              std::string_view schedule_kind, std::string_view schedule,
                              std::string_view call_sql, std::string_view definer,
                              const OptionList& options);

std::string render_create_trigger(std::string_view name, bool if_not_exists, std::string_view table,
                                  std::string_view predicate_sql, std::string_view call_sql,
                                  std::string_view definer, const OptionList& options);

std::string render_create_procedure(std::string_view name, bool if_not_exists,
                                    const std::vector<ProcParam>& params, std::string_view definer,
                                    std::string_view body_sql);

}  // namespace kvoril_sql::ast
