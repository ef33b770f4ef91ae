// Archive requests (class 'B'): archive a directory of the database, restore
// an archive into a directory, and the commands on the archive directory.
// The jobs run in the archive helpers (archive_jobs.h); the request's reply
// is held until the job is complete, with progress packets meanwhile.
#pragma once

namespace OrvexdProtocol {

class Process;

// Sends 'B','P' with the session's progress, at most once per clock second.
void zipProgress(Process* session);

}  // namespace OrvexdProtocol
