/*
 * Ties one engine stream to the life of an object: the opening constructors intern the stream's
 * name, start the stream and set open_, and close() or the destructor ends it. A named file that
 * fails to open leaves open_ false and its error in errorStatus_. Ending acts on whichever stream
 * is current, so handles must be closed in the reverse order of their opening.
 */
#include "database/store/token_stream_handle.h"

#include "database/store/dbfile.h"
#include "database/store/token_stream.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"

TokenStreamHandle::TokenStreamHandle(Direction direction, std::string& buffer, OrvexdProtocol::DBFILE* file,
                                     const char* memoryName)
    : closeOnDestroy_(true) {
    name_ = Str_Save_Ex(nullptr, memoryName);
    db_ftoken_init(nullptr, nullptr, name_, &buffer, file, direction, 1);
    open_ = true;
}

TokenStreamHandle::TokenStreamHandle(Direction direction, const char* path, bool closeOnDestroy)
    : closeOnDestroy_(closeOnDestroy) {
    OrvexdProtocol::DBFILE* file = nullptr;
    const char* error = OrvexdProtocol::db_sys_file_open(path, direction == Read ? SRead : SWrite, &file);
    if (error != nullptr || file == nullptr) {
        // A missing file without an error text still gets one, because inert() recognises a failed
        // open by errorStatus_ being set.
        errorStatus_ = error != nullptr ? error : Error_Database_error;
        return;
    }
    openStream(direction, file, path);
}

TokenStreamHandle::TokenStreamHandle(Direction direction, OrvexdProtocol::DBFILE* file, const char* name,
                                     bool closeOnDestroy)
    : closeOnDestroy_(closeOnDestroy) {
    openStream(direction, file, name);
}

void TokenStreamHandle::openStream(Direction direction, OrvexdProtocol::DBFILE* file, const char* name) {
    name_ = Str_Save_Ex(nullptr, name);
    db_ftoken_init(nullptr, nullptr, name_, file, direction, 0);
    open_ = true;
}

TokenStreamHandle::~TokenStreamHandle() {
    // The stream never outlives its handle; the file goes with it only
    // when the handle owns it.
    if (open_) {
        try {
            token_close_opt(closeOnDestroy_ ? 1 : 0);
        } catch (...) {}
    }
    Str_Delete_Ex(nullptr, name_);
}

const char* TokenStreamHandle::close() {
    if (!open_) return nullptr;
    // Cleared before the call so the destructor cannot close a second time, which would end an
    // outer stream that had just been resumed.
    open_ = false;
    return token_close_opt(closeOnDestroy_ ? 1 : 0);
}
