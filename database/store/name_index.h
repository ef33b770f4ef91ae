// Name-index files: the map from the names of a directory's items to their
// hexadecimal ids, one small text file per index ("<name>.ixc") read whole
// into a process-wide cache and rewritten whole after every change, never
// through the staged updates. At every moment the current copy exists: a
// rewrite goes to "<name>.ixn", links the old current copy as "<name>.ixb"
// and renames the new copy over it. Only a missing file is an empty index;
// any other read failure or a damaged header is an error. Directories are
// client paths; the whole index path passes the client-path check. One
// thread; the operations answer null or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace OrvexdProtocol {

inline constexpr char Error_Internal_usage[] = "internal database usage error";
inline constexpr char Error_Index_entry_not_found[] = "index entry not found";
inline constexpr char Error_Write_failed[] = "write failed";
inline constexpr char Error_Index_damaged[] = "index file is damaged";
inline constexpr char Error_Index_full[] = "index has no ids left";

// The first id of a new index; ids are written as "%7x".
inline constexpr uint32_t kFirstIndexId = 0x1000000;
// Longest entry name a line may hold.
inline constexpr size_t kMaxIndexEntryName = 999;

// A name an entry line can hold: not empty, at most 999 bytes, no CR or LF.
bool db_index_entry_name_ok(const char* name);

// The whole file. *missing is set (and the text empty) when it does not
// exist; every CR before an LF is dropped, and a CR at the very end.
// Anything but a regular file is refused without waiting.
const char* read_file(const char* path, std::string& text, bool* missing);
// Creates or truncates path with text and has it on stable storage.
const char* write_file(const char* path, const std::string& text);

// The current copy of an index: directory (a client path, "" the data
// directory) + "/" + index name + ".ix" + "c", checked as a client file with
// its copies; "Invalid path" when refused.
const char* db_index_path(const char* directory, const char* indexName, std::string& full);

// Opens the index into the current cache entry (read when not valid).
const char* db_get_index_file(const char* directory, const char* indexName);
// Adds name and answers its id; a name already present answers success
// with id empty and writes nothing.
const char* db_index_create(const char* directory, const char* indexName, const char* name, std::string& id);
// The id of name (name given) or the name of id (id given), exactly one.
const char* db_index_get(const char* directory, const char* indexName, const char* name, const char* id,
                         std::string& out);
// Every entry in file order.
typedef std::function<void(const std::string& name, const std::string& id)> IndexEntryFn;
const char* db_index_list(const char* directory, const char* indexName, const IndexEntryFn& entry);
// The entry of oldName moves to the end of the file under newName with its
// id; an absent oldName is success and writes nothing.
const char* db_index_rename_entry(const char* directory, const char* indexName, const char* oldName,
                                  const char* newName);
// Removes every entry whose name is in names; with an item prefix (not
// empty) the removed items' data files, prefix + id + ".dt" with their
// backups, go too once the index is written (failures logged, ignored).
const char* db_index_delete(const char* directory, const char* indexName, const std::set<std::string>& names,
                            const char* itemPrefix);
const char* db_index_delete(const char* directory, const char* indexName, const char* name);
// Every cached index whose full path begins with prefix is read again on
// its next use; a null prefix changes nothing.
void db_index_set_dirty(const char* prefix);
// Writes the current index back.
const char* db_write_index_file();

// The change stamp of the header: the mixing steps and the flag rule.
uint32_t db_index_new_stamp(uint32_t clock);
uint32_t db_index_next_stamp(uint32_t previous, uint32_t time);
uint32_t setHeaderFlag(uint32_t stamp, bool keep, bool set);

}  // namespace OrvexdProtocol
