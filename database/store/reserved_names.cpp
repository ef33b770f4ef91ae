// The one table of the server's own names in its data directory.
#include "database/store/reserved_names.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "database/store/atomic_file.h"
#include "database/store/commit_journal.h"
#include "database/store/data_dir.h"
#include "database/store/db_names.h"

namespace OrvexdProtocol {

namespace {

struct Reserved {
    std::string name;  // relative to the data directory
    bool tree;  // a directory, reserved with everything in it
    bool temporary;  // left behind only by a write cut short
};

// Built on the first call and shared by all later ones, so the returned reference stays valid.
const std::vector<Reserved>& reservedNames() {
    static const std::vector<Reserved> table = [] {
        std::vector<Reserved> names;
        for (const char* stem : {DB_settings_file, DB_serv_file, DB_data_file}) {
            // The temporary's name is this full name plus DB_replace_suffix, so both entries must
            // be built from the same string.
            const std::string state = std::string(stem) + "." + DB_data_ext + DB_current_suffix;
            names.push_back({state, false, false});
            names.push_back({state + DB_replace_suffix, false, true});
            names.push_back({std::string(stem) + "." + DB_lock_ext, false, false});
        }
        for (const char* stem : {DB_error_log_file, DB_nrd_valid_id_file, DB_nrd_registered_file})
            names.push_back({std::string(stem) + "." + DB_text_ext, false, false});
        // The only tree entry; the others match by their exact name alone.
        names.push_back({std::string(DB_v6data_file) + "/" + DB_relational_store_dir, true, false});
        names.push_back({DB_commit_journal_file, false, false});
        return names;
    }();
    return table;
}

// path is name, or lies below it.
bool within(const std::string& path, const std::string& name) {
    // The character after the prefix must be a slash: "ab/c" lies within "ab", but "abc" does not.
    // A path shorter than name already fails the compare, so the index stays in range.
    return path.compare(0, name.size(), name) == 0 && (path.size() == name.size() || path[name.size()] == '/');
}

bool reservedEntry(const std::string& relative, ReservedUse use) {
    for (const Reserved& r : reservedNames()) {
        if (relative == r.name || (r.tree && within(relative, r.name))) return true;
        // Here the test is turned round: does the reserved name lie below the requested path?
        // Moving the parent of the relational store's directory is caught this way, while looking
        // at that parent is not. The empty path is tested apart because within would look for a
        // leading slash.
        if (use == ReservedAsTree && (relative.empty() || within(r.name, relative))) return true;
    }
    return false;
}

}  // namespace

bool db_reserved_path(const std::string& relative, ReservedUse use, int cachePolicy) {
    if (reservedEntry(relative, use)) return true;
    if (cachePolicy == 0) return false;
    // A request for a state file's name without DB_current_suffix matches no entry by itself, but
    // matches once that suffix is added.
    for (const char* suffix : {DB_current_suffix, DB_new_suffix, DB_backup_suffix})
        if (reservedEntry(relative + suffix, use)) return true;
    return false;
}

void db_remove_state_temporaries() {
    const std::string base = std::string(db_data_dir ? db_data_dir : "") + "/";
    for (const Reserved& r : reservedNames()) {
        if (!r.temporary) continue;
        const std::string path = base + r.name;
        // Only an interrupted call is repeated. Any other failure ends the loop quietly, including
        // the ordinary case that no temporary exists.
        while (::unlink(path.c_str()) != 0 && errno == EINTR) {}
    }
}

}  // namespace OrvexdProtocol
