#pragma once
// The local session database: everything the back end reads and writes there.

#include "database/connection.h"
#include "database/metrics.h"
#include "database/projects.h"
#include "database/ratings.h"
#include "database/raw_sql.h"
#include "database/sessions.h"
#include "database/uploads.h"
