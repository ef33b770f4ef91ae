// The roll of one staged copy over its current copy, shared by a live commit
// and by the start-up roll-forward of the commit journal. At no moment is a
// file without its current copy: the backup is a second link to the current
// copy, made before the staged copy is renamed over it.
#pragma once

#include <string>
#include <vector>

namespace OrvexdProtocol {

enum RollOutcome {
    RollRenamed,  // path + "n" is now path + "c"
    RollNoStagedCopy,  // path + "n" is not there: nothing to roll
    RollFailed,  // the rename failed; *error says why, nothing changed but the backup
};

// path is the file's full path without suffix. With backup and a current
// copy, path + "b" becomes a link to it first; a failure of that is only
// *warning. The directory is not synced here.
RollOutcome db_roll_staged_copy(const std::string& path, bool backup, const char** error, const char** warning);

// Start-up, once the exclusive claim is held: opens the commit journal of the
// data directory, rolls forward every whole record without a done line (its
// files, each directory synced, then one version bump per listed directory),
// and empties the journal. *report gets one line per record rolled and per
// damaged or cut record. Null or the error that keeps the journal from being
// opened or emptied.
const char* db_roll_forward_journal(std::vector<std::string>* report);

}  // namespace OrvexdProtocol
