// Fields of one result record held as texts in a field map (integers as
// their decimal text), and the helpers that write them as token elements and
// read them back. A field missing from the map is left out of the record,
// with an assertion line in the debug log.
#pragma once

#include <map>
#include <memory>
#include <string>

class GenericReader;
class GenericWriter;

namespace relationaldb {

typedef std::map<std::string, std::string> FieldMap;

// The error record's keys in a field map.
extern const char COMMAND_ERRORSTRING[];  // "CmdErrorString"
extern const char COMMAND_ERRORCODE[];  // "CmdErrorCode"

class Serializer {
public:
    static void readString(const std::string& tag, std::unique_ptr<GenericReader>& reader, const std::string& key,
                           FieldMap& fields);
    static void readInteger(const std::string& tag, std::unique_ptr<GenericReader>& reader, const std::string& key,
                            FieldMap& fields);
    static void writeString(const std::string& tag, std::unique_ptr<GenericWriter>& writer, const std::string& key,
                            const FieldMap& fields);
    // The text is read as strtol reads it in base 10 ("12abc" is 12, "" is 0).
    static void writeInteger(const std::string& tag, std::unique_ptr<GenericWriter>& writer, const std::string& key,
                             const FieldMap& fields);
    static std::string toString(int value);
};

// The record "Error" with its "ErrorString" and "ErrorCode".
class ErrorSerializer {
public:
    static void save(std::unique_ptr<GenericWriter>& writer, const FieldMap& fields);
    static void load(std::unique_ptr<GenericReader>& reader, FieldMap& fields);
};

}  // namespace relationaldb
