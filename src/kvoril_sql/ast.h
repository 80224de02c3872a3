#pragma once
// The whole syntax tree: expressions, queries, statements, definition records and procedure
// bodies. Include the narrower headers (expr.h, select.h, statement.h) where they suffice.

#include "kvoril_sql/definitions.h"
#include "kvoril_sql/expr.h"
#include "kvoril_sql/proc.h"
#include "kvoril_sql/select.h"
#include "kvoril_sql/statement.h"
