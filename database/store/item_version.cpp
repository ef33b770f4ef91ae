// 64-bit counters and item versions with their "version9.ver" files.
#include "database/store/item_version.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "database/store/atomic_file.h"
#include "database/store/dbfile.h"
#include "database/store/token_reader.h"
#include "database/store/token_writer.h"
#include "general/runtime/debug_log.h"
#include "general/runtime/server_time.h"
#include "general/runtime/str.h"
#include "generic/message.h"

// Does 64-bit counting on two 32-bit words and keeps such a count per item directory in a small
// token file. Constructing an ItemVersion loads the file, incrementing changes memory only, and a
// save must follow for the new number to reach the disk. Saving goes through a temporary file that
// replaces the old one. File operations answer null for success or an error text, and messages
// thrown while the fields are read or written are turned into such texts.
int LongUnsignedInteger::maximumBase16Length = 16;

namespace {

const char kInvalidHex[] = "!NLS_(\"Invalid hexString passed to LongUnsignedInteger::set()\")";

// Fails only when no number can be read at the start, as with "zz", and then leaves *out as it
// was.
bool parseHex(const std::string& text, uint32_t* out) {
    unsigned value = 0;
    if (std::sscanf(text.c_str(), "%x", &value) != 1) return false;
    *out = value;
    return true;
}

}  // namespace

LongUnsignedInteger::LongUnsignedInteger(const std::string& hex) {
    // An empty text means 0 here, while setBase16 would assert on it.
    if (!hex.empty()) setBase16(hex);
}

LongUnsignedInteger& LongUnsignedInteger::operator+=(const LongUnsignedInteger& other) {
    setValue(value() + other.value());
    return *this;
}

// Unsigned arithmetic wraps modulo 2^64: 0 minus 1 sets both words to 0xFFFFFFFF. In the other
// direction, adding 1 to a low word of 0xFFFFFFFF carries into the high word.
LongUnsignedInteger& LongUnsignedInteger::operator-=(const LongUnsignedInteger& other) {
    setValue(value() - other.value());
    return *this;
}

LongUnsignedInteger LongUnsignedInteger::operator+(const LongUnsignedInteger& other) const {
    LongUnsignedInteger sum(*this);
    sum += other;
    return sum;
}

LongUnsignedInteger LongUnsignedInteger::operator-(const LongUnsignedInteger& other) const {
    LongUnsignedInteger difference(*this);
    difference -= other;
    return difference;
}

LongUnsignedInteger& LongUnsignedInteger::operator++() {
    setValue(value() + 1);
    return *this;
}

LongUnsignedInteger LongUnsignedInteger::operator++(int) {
    LongUnsignedInteger old(*this);
    ++*this;
    return old;
}

LongUnsignedInteger& LongUnsignedInteger::operator>>=(unsigned count) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so such counts are answered with
    // 0 directly.
    setValue(count >= 64 ? 0 : value() >> count);
    return *this;
}

bool LongUnsignedInteger::operator==(const LongUnsignedInteger& o) const { return value() == o.value(); }
bool LongUnsignedInteger::operator!=(const LongUnsignedInteger& o) const { return value() != o.value(); }
bool LongUnsignedInteger::operator<(const LongUnsignedInteger& o) const { return value() < o.value(); }
bool LongUnsignedInteger::operator>(const LongUnsignedInteger& o) const { return value() > o.value(); }
bool LongUnsignedInteger::operator<=(const LongUnsignedInteger& o) const { return value() <= o.value(); }
bool LongUnsignedInteger::operator>=(const LongUnsignedInteger& o) const { return value() >= o.value(); }

// The low word is padded to eight digits because setBase16 takes the last eight characters as that
// word. High 1 and low 2 give "100000002"; without padding they would give "12", which reads back
// as 18.
std::string LongUnsignedInteger::getBase16() const {
    char text[24];
    if (high_ != 0)
        std::snprintf(text, sizeof text, "%x%.8x", unsigned(high_), unsigned(low_));
    else
        std::snprintf(text, sizeof text, "%.8x", unsigned(low_));
    return text;
}

bool LongUnsignedInteger::setBase16(const std::string& hex) {
    if (hex.empty() || hex.size() > size_t(maximumBase16Length)) {
        zyl_assert_fn(kInvalidHex, __FILE__, __LINE__);
        return false;
    }
    std::string lowText = hex;
    if (hex.size() <= 8) {
        high_ = 0;
    } else {
        // For "100000002" the split is 1: "1" goes to the high word and "00000002" to the low one.
        const size_t split = hex.size() - 8;
        if (!parseHex(hex.substr(0, split), &high_)) {
            zyl_assert_fn(kInvalidHex, __FILE__, __LINE__);
            return false;
        }
        lowText = hex.substr(split);
    }
    // The high word is already stored at this point, so after a false answer the value must be set
    // anew, as the ItemVersion constructor does from the clock.
    if (!parseHex(lowText, &low_)) {
        zyl_assert_fn(kInvalidHex, __FILE__, __LINE__);
        return false;
    }
    return true;
}

const char ItemVersion::T_ServerTimeStamp[] = "ServerTimeStamp";
const char ItemVersion::T_Sequence[] = "Sequence";
const char ItemVersion::FileName[] = "version9.ver";

ItemVersion::ItemVersion(const char* directory) : LongUnsignedInteger(1u) {
    std::string itemDir;
    // A failed join leaves path_ empty and keeps the reason, which saveBound later returns instead
    // of writing anywhere.
    pathError_ = OrvexdProtocol::db_join_data_path(directory, itemDir);
    if (pathError_) return;
    path_ = itemDir + "/" + FileName;

    OrvexdProtocol::DBFILE* file = nullptr;
    const char* error = OrvexdProtocol::db_fcopen_proc(path_.c_str(), SRead, &file, nullptr, CachePlain, false);
    if (error) {
        // Only a name that is not there at all counts as never saved (the
        // first commit writes 2); a link loop or a refused look-up is not.
        struct stat st;
        errno = 0;
        if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return;
    } else {
        TokenReader reader(file, path_, true);
        error = load(reader);
        // The reader is closed even when loading failed, and the load error, being the earlier
        // one, takes precedence.
        const char* closeError = reader.close();
        if (!error) error = closeError;
        if (!error) return;
    }
    // Present but unreadable: falling back to 1 would let the next commit
    // write a lower version over a higher one. The clock only goes forward.
    setValue(uint64_t(ServerTime::timestamp()));
    Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways,
                                       "Item version file '%s' unreadable, version taken from the clock: %s",
                                       path_.c_str(), error);
}

// The two fields must come in the order save writes them, timestamp first. A failure at the
// sequence leaves the new timestamp in place.
const char* ItemVersion::load(TokenReader& reader) {
    try {
        if (!reader.is(T_ServerTimeStamp)) return Str_Save_Ex(nullptr, "No timestamp part found in ItemVersion");
        timestamp_ = reader.expectInteger(T_ServerTimeStamp);
        if (!reader.is(T_Sequence)) return Str_Save_Ex(nullptr, "No version part found in ItemVersion");
        if (!setBase16(reader.expectString(T_Sequence)))
            return Str_Save_Ex(nullptr, "Unable to set LUI from token stream");
    } catch (const Message& failure) {
        // The text is interned because the exception's own string is gone once the handler ends.
        const char* text = Str_Save_Ex(nullptr, failure.getText().c_str());
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogMinimal, "Failed to load ItemVersion: %s\n", text);
        return text;
    }
    return nullptr;
}

// This hides the base operator and is not virtual: incrementing through a LongUnsignedInteger
// reference would raise the number without renewing the timestamp.
ItemVersion& ItemVersion::operator++() {
    LongUnsignedInteger::operator++();
    timestamp_ = int(ServerTime::timestamp());
    return *this;
}

ItemVersion ItemVersion::operator++(int) {
    ItemVersion old(*this);
    ++*this;
    return old;
}

const char* ItemVersion::save(TokenWriter& writer) {
    try {
        writer.writeIntegerLn(T_ServerTimeStamp, timestamp_);
        writer.writeStringLn(T_Sequence, getBase16());
    } catch (const Message& failure) {
        const char* text = Str_Save_Ex(nullptr, failure.getText().c_str());
        Debug::Logger::getLogger().writeLn(Debug::Logger::LogMinimal, "Failed to save ItemVersion: %s\n", text);
        return text;
    }
    return nullptr;
}

const char* ItemVersion::save(const char* path) { return replace(path, true); }

const char* ItemVersion::replace(const char* path, bool syncDirectory) {
    const std::string name = path ? path : "";
    return OrvexdProtocol::db_replace_file(
        path,
        [this, &name](const char* tmpPath) -> const char* {
            OrvexdProtocol::DBFILE* file = nullptr;
            if (const char* error = OrvexdProtocol::db_fcopen_proc(tmpPath, SWrite, &file, nullptr, CachePlain, false))
                return error;
            // The writer is given the final name, while the bytes go to the temporary file opened
            // above.
            TokenWriter writer(file, name, true);
            const char* error = save(writer);
            // Closing can fail too, for instance when buffered bytes are flushed, so its error
            // must also stop the replacement.
            const char* closeError = writer.close();
            return error ? error : closeError;
        },
        syncDirectory);
}

const char* ItemVersion::saveBound(bool syncDirectory) {
    if (path_.empty()) {
        if (pathError_) return pathError_;
        zyl_assert_fn("!NLS_(\"Internal error: attempting to save to unbound directory\")", __FILE__, __LINE__);
        return "null directory name";
    }
    return replace(path_.c_str(), syncDirectory);
}

const char* ItemVersion::save() { return saveBound(true); }

const char* ItemVersion::saveLeavingDirectorySync() { return saveBound(false); }
