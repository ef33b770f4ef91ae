// Whole-file replacement of the small state files of the data directory
// (settings, claim, password record, item versions). A reader sees the old
// content or the new, never a torn or empty file, even after kill -9 or a
// power cut: the new content goes to "<path>.tmp", is synced, and is renamed
// over the path. A stray ".tmp" is never read.
#pragma once

#include <functional>

namespace OrvexdProtocol {

// What the new content is written to first: path + this.
inline constexpr char DB_replace_suffix[] = ".tmp";

// writeAll creates and fills the file at tmpPath (and closes it), answering
// null or an error text. Only when it succeeded is the file synced and renamed
// over path and the directory synced; otherwise the ".tmp" is removed, the old
// file stays whole and the error is answered.
// With syncDirectory false the rename is left for the caller's sync of the
// directory, which it must make before it counts on the new content.
const char* db_replace_file(const char* path, const std::function<const char*(const char* tmpPath)>& writeAll,
                            bool syncDirectory = true);

}  // namespace OrvexdProtocol
