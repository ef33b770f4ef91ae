// 64-bit counters and item versions. An item directory's version is a 64-bit
// sequence number stamped with the server clock, kept in "version9.ver" inside
// the item's directory. It only goes up: a version file that exists but cannot
// be read yields the clock in seconds, never the starting value 1.
#pragma once

#include <cstdint>
#include <string>

class TokenReader;
class TokenWriter;

// An unsigned 64-bit value held as two 32-bit words, with a base-16 text form.
class LongUnsignedInteger {
public:
    static int maximumBase16Length;  // 16

    LongUnsignedInteger() = default;
    explicit LongUnsignedInteger(uint32_t low) : low_(low) {}
    LongUnsignedInteger(uint32_t high, uint32_t low) : high_(high), low_(low) {}
    explicit LongUnsignedInteger(const std::string& hex);
    virtual ~LongUnsignedInteger() = default;
    LongUnsignedInteger(const LongUnsignedInteger&) = default;
    LongUnsignedInteger& operator=(const LongUnsignedInteger&) = default;

    uint32_t MSInteger() const { return high_; }
    uint32_t LSInteger() const { return low_; }

    LongUnsignedInteger& operator+=(const LongUnsignedInteger& other);
    LongUnsignedInteger& operator-=(const LongUnsignedInteger& other);
    LongUnsignedInteger operator+(const LongUnsignedInteger& other) const;
    LongUnsignedInteger operator-(const LongUnsignedInteger& other) const;
    LongUnsignedInteger& operator++();
    LongUnsignedInteger operator++(int);
    LongUnsignedInteger& operator>>=(unsigned count);

    bool operator==(const LongUnsignedInteger& other) const;
    bool operator!=(const LongUnsignedInteger& other) const;
    bool operator<(const LongUnsignedInteger& other) const;
    bool operator>(const LongUnsignedInteger& other) const;
    bool operator<=(const LongUnsignedInteger& other) const;
    bool operator>=(const LongUnsignedInteger& other) const;

    // Lower-case hex: "%x" of the high word then "%.8x" of the low word, or
    // "%.8x" of the low word alone when the high word is 0.
    std::string getBase16() const;
    // 1 to 16 characters parsed as sscanf "%x" does (last 8 into the low word).
    bool setBase16(const std::string& hex);

protected:
    uint64_t value() const { return (uint64_t(high_) << 32) | low_; }
    void setValue(uint64_t v) {
        high_ = uint32_t(v >> 32);
        low_ = uint32_t(v);
    }

    uint32_t high_ = 0;
    uint32_t low_ = 0;
};

class ItemVersion : public LongUnsignedInteger {
public:
    static const char T_ServerTimeStamp[];  // "ServerTimeStamp"
    static const char T_Sequence[];  // "Sequence"
    static const char FileName[];  // "version9.ver"

    // Reads "version9.ver" of the item directory (a path below the data
    // directory, appended to it with nothing between).
    explicit ItemVersion(const char* directory);
    ~ItemVersion() override = default;
    ItemVersion(const ItemVersion&) = default;
    ItemVersion& operator=(const ItemVersion&) = default;

    // Null on success, else an interned error text.
    const char* load(TokenReader& reader);
    ItemVersion& operator++();  // +1 and stamped with the server clock
    ItemVersion operator++(int);
    int getTimestamp() const { return timestamp_; }
    const std::string& getPath() const { return path_; }

    const char* save(TokenWriter& writer);
    const char* save(const char* path);  // replaces the file whole
    const char* save();  // to the version's own path
    // The same, leaving the sync of the directory (the rename) to the caller.
    const char* saveLeavingDirectorySync();

private:
    const char* replace(const char* path, bool syncDirectory);
    const char* saveBound(bool syncDirectory);

    std::string path_;
    const char* pathError_ = nullptr;  // why the directory could not be bound
    int timestamp_ = 0;
};
