// Shared by the database-file sources only: steps that the open and the
// path operations both take.
#pragma once

namespace OrvexdProtocol {

// Deletes the copy of path that the policy names ("c" for a non-zero policy)
// and, for policy 2, the backup when it exists. No path check.
const char* db_delete_copies(const char* path, int cachePolicy);

}  // namespace OrvexdProtocol
