// The names the server keeps for itself at the top of its data directory:
// the state files of data_dir.h with their guards and the temporaries of
// their whole-file writes, the commit journal, the directory service's error
// log and markers, and the relational store's directory with everything in it. No client
// request reads, writes, renames or removes them; listings may name them.
#pragma once

#include <string>

namespace OrvexdProtocol {

// What a request does with a path.
enum ReservedUse {
    ReservedAsEntry,  // the entry itself: a file, or a directory looked at or made
    ReservedAsTree,  // the entry and everything below it: moved, copied or removed whole
};

// relative: a normalised path below the data directory without its leading
// "/"; "" is the data directory itself. True when the path names a reserved
// entry or lies inside the relational store's directory; as a tree, also
// when a reserved entry lies below it (so always for the data directory).
// With a non-zero cache policy the copies it reaches (path + "c", "n", "b")
// count as well.
bool db_reserved_path(const std::string& relative, ReservedUse use, int cachePolicy);

// Removes what a write cut short by a kill leaves: the temporaries of the
// state files, and only those names. Called at start-up once the claim on
// the data directory is held.
void db_remove_state_temporaries();

}  // namespace OrvexdProtocol
