// Shared plumbing of the data directory's state files: their paths, the lock
// file that guards each one, and whole-file writes of a token stream.
#pragma once

#include <functional>
#include <string>

namespace OrvexdProtocol {

class DBFILE;

// data directory + "/" + stem + ".dtc"
std::string db_state_path(const char* stem);
// data directory + "/" + stem + ".lck"
std::string db_guard_path(const char* stem);

// Holds a state file's guard lock while in scope.
class StateFileGuard {
public:
    StateFileGuard() = default;
    ~StateFileGuard();
    const char* take(const char* stem);
    StateFileGuard(const StateFileGuard&) = delete;
    StateFileGuard& operator=(const StateFileGuard&) = delete;

private:
    int fd_ = -1;
};

// Opens the state file in text mode; *missing tells a missing file (for
// reading) from one that exists but cannot be opened.
const char* db_open_state_file(const char* stem, bool read, DBFILE** out, bool* missing);

// Replaces the state file whole with a token stream whose tokens
// writeTokens emits; header words word1, word2 and the stem.
const char* db_write_state_file(const char* stem, const std::function<void()>& writeTokens, const char* word1 = nullptr,
                                const char* word2 = nullptr);

}  // namespace OrvexdProtocol
