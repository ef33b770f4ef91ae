// Record fields to and from token elements.
#include "database/relational/serializer.h"

#include <cstdlib>

#include "database/store/generic_reader.h"
#include "database/store/generic_writer.h"
#include "general/runtime/debug_log.h"

namespace relationaldb {

// A const object at namespace scope is local to its file by default. The extern declarations in
// the header give these two keys external linkage, so that include has to stay.
const char COMMAND_ERRORSTRING[] = "CmdErrorString";
const char COMMAND_ERRORCODE[] = "CmdErrorCode";

namespace {

// Element tags, distinct from the map keys: the entry "CmdErrorString" travels as the element
// "ErrorString".
const char T_Error[] = "Error";
const char T_ErrorString[] = "ErrorString";
const char T_ErrorCode[] = "ErrorCode";

// The entry for key, or null after the assertion that names the tag.
const std::string* lookUp(const std::string& tag, const std::string& key, const FieldMap& fields, int line) {
    // The result points into the map, so it holds only while that entry exists.
    FieldMap::const_iterator found = fields.find(key);
    if (found != fields.end()) return &found->second;
    // The line reported is the fixed number handed in by the caller, not the position of this
    // call.
    zyl_assert_fn(("Value not found for token: " + tag).c_str(), "../database/Command", line);
    return nullptr;
}

}  // namespace

void Serializer::readString(const std::string& tag, std::unique_ptr<GenericReader>& reader, const std::string& key,
                            FieldMap& fields) {
    std::unique_ptr<GenericReader::Helper> scope = reader->expectToken(tag);
    // An existing entry is overwritten. The right side of the assignment is evaluated first, so a
    // read that throws leaves no empty entry behind.
    fields[key] = reader->readString();
}

void Serializer::readInteger(const std::string& tag, std::unique_ptr<GenericReader>& reader, const std::string& key,
                             FieldMap& fields) {
    std::unique_ptr<GenericReader::Helper> scope = reader->expectToken(tag);
    // Kept as decimal text, so -7 is stored as "-7" and writeInteger can turn it back into the
    // same number.
    fields[key] = toString(reader->readInteger());
}

void Serializer::writeString(const std::string& tag, std::unique_ptr<GenericWriter>& writer, const std::string& key,
                             const FieldMap& fields) {
    // Only presence is tested: an entry with an empty text is still written, while a missing one
    // writes no element.
    if (const std::string* value = lookUp(tag, key, fields, 789)) writer->writeString(tag, *value);
}

void Serializer::writeInteger(const std::string& tag, std::unique_ptr<GenericWriter>& writer, const std::string& key,
                              const FieldMap& fields) {
    if (const std::string* value = lookUp(tag, key, fields, 773))
        writer->writeInteger(tag, static_cast<int>(std::strtol(value->c_str(), nullptr, 10)));
}

std::string Serializer::toString(int value) { return std::to_string(value); }

void ErrorSerializer::save(std::unique_ptr<GenericWriter>& writer, const FieldMap& fields) {
    // The helper stays in scope until both fields are written, which keeps them inside the "Error"
    // element.
    std::unique_ptr<GenericWriter::Helper> scope = writer->write(T_Error);
    Serializer::writeString(T_ErrorString, writer, COMMAND_ERRORSTRING, fields);
    Serializer::writeInteger(T_ErrorCode, writer, COMMAND_ERRORCODE, fields);
}

void ErrorSerializer::load(std::unique_ptr<GenericReader>& reader, FieldMap& fields) {
    // Reads the fields in the order save writes them, text before code. A change of order or tags
    // has to be made in both methods.
    std::unique_ptr<GenericReader::Helper> scope = reader->expectToken(T_Error);
    Serializer::readString(T_ErrorString, reader, COMMAND_ERRORSTRING, fields);
    Serializer::readInteger(T_ErrorCode, reader, COMMAND_ERRORCODE, fields);
}

}  // namespace relationaldb
