// The base of the result tokenisers and its error record.
#include "database/relational/result_tokeniser.h"

#include "database/relational/serializer.h"
#include "generic/message.h"

namespace relationaldb {

// Manages the token stream behind a query's result text: initTokeniser opens it, the write helpers
// need it open and add to it, and closeTokeniser or destruction completes it. tokeniseError swaps
// whatever was written for a single error record.
ResultTokeniser::~ResultTokeniser() = default;

void ResultTokeniser::initTokeniser() {
    // A stream that is already open is kept, so a repeated call changes nothing.
    if (!writer) writer = GenericWriter::createTokenWriter(result);
}

void ResultTokeniser::closeTokeniser() { writer.reset(); }

Message ResultTokeniser::tokeniseError(const Message& failure) {
    if (!writer) return FacilityMessage<801>(failure.getEntryText(-1), 6);
    // Rows written before the failure go with the old stream.
    writer.reset();
    // Cleared only now, because completing the old stream can still append to the text.
    result.clear();
    writer = GenericWriter::createTokenWriter(result);
    FieldMap fields;
    fields[COMMAND_ERRORSTRING] = failure.getText();
    fields[COMMAND_ERRORCODE] = Serializer::toString(failure.getEntryErrorNum(-1));
    ErrorSerializer::save(writer, fields);
    return Message();
}

void ResultTokeniser::write(const char* tag) { writer->write(tag); }

void ResultTokeniser::writeString(const char* tag, const char* value) { writer->writeString(tag, value ? value : ""); }

void ResultTokeniser::writeInteger(const char* tag, int value) { writer->writeInteger(tag, value); }

}  // namespace relationaldb
