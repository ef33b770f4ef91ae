// Result tokenisers turn the rows a command's statements deliver into the
// records of the query's result text: one token stream holding one record per
// row, or a single "Error" record in place of everything when the command
// failed. A tokeniser writes into a text its query owns; between
// initTokeniser and closeTokeniser its writer is the current token stream,
// so no other stream may be left open in between.
#pragma once

#include <memory>
#include <string>

#include "database/store/generic_writer.h"

class Message;

namespace relationaldb {

class ResultTokeniser {
public:
    explicit ResultTokeniser(std::string& result) : result(result) {}
    // Completes the stream in the result text when one is open.
    virtual ~ResultTokeniser();
    ResultTokeniser(const ResultTokeniser&) = delete;
    ResultTokeniser& operator=(const ResultTokeniser&) = delete;

    // Starts a stream in the result text (one more behind any before it).
    virtual void initTokeniser();
    // Completes the open stream, if any.
    virtual void closeTokeniser();
    // One result row: values are null for SQL NULL. A failure stops the
    // statement.
    virtual Message tokenise(int columns, char** values, char** names) = 0;
    // Replaces the whole result by one error record with the failure's text
    // and last error number. Without an open writer nothing is written and
    // the failure's last text comes back (error 6, facility 801).
    virtual Message tokeniseError(const Message& failure);

protected:
    void write(const char* tag);  // an empty scope element
    void writeString(const char* tag, const char* value);  // null writes the empty text
    void writeInteger(const char* tag, int value);

    std::string& result;
    std::unique_ptr<GenericWriter> writer;
};

}  // namespace relationaldb
