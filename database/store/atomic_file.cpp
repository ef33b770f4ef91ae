// Whole-file replacement: write "<path>.tmp", sync it, rename it over the
// path, sync the directory, so a crash leaves the old content or the new.
#include "database/store/atomic_file.h"

#include <string>

#include "database/store/write_seam.h"

namespace OrvexdProtocol {

const char* db_replace_file(const char* path, const std::function<const char*(const char* tmpPath)>& writeAll,
                            bool syncDirectory) {
    if (!path || !*path) return "null file name";
    const std::string target = path;
    const std::string tmp = target + DB_replace_suffix;
    const char* error = writeAll(tmp.c_str());
    // Synced and renamed through the write seam, like every durable write.
    if (!error) error = ws_sync_path(tmp.c_str(), false);
    if (!error) error = ws_rename(tmp.c_str(), target.c_str());
    if (error) {
        ws_unlink_if_present(tmp.c_str());
        return error;
    }
    return syncDirectory ? ws_sync_path(ws_parent_directory(target).c_str(), true) : nullptr;
}

}  // namespace OrvexdProtocol
