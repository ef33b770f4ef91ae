// The server's queries are SQLite queries on the process's store.
#include "server/sqlite/store_queries.h"

#include "database/relational/query.h"
#include "server/sqlite/sqlite_query.h"

namespace relationaldb {

void installStoreQueries() { QueryFactory::install(makeSQLiteQuery); }

}  // namespace relationaldb
