// The relational store's side of the query factory: the server core calls
// installStoreQueries once at start-up, before any client request.
#pragma once

namespace relationaldb {

void installStoreQueries();

}  // namespace relationaldb
