// The command factory: turns the token text of a file-open request into a
// relational command. It is the one place that knows every command tag; a
// command's class reads its own fields. Nothing is written to the store
// while a command is built.
#pragma once

#include <memory>
#include <string>

#include "database/relational/command.h"

class GenericReader;

namespace relationaldb {

class CommandFactory {
public:
    // Null with the new command in command, or the failure's text (every
    // entry followed by a newline) interned (release with Str_Delete_Ex),
    // with command unchanged.
    static char* createCommand(const std::string& text, std::unique_ptr<Command>& command);
    // The text read as a token stream (magic, header line, then the element).
    static Message createCommandFromTokens(const std::string& text, std::unique_ptr<Command>& command);
    // From a reader that stands before the command's element; only as much
    // of it is read as the command's class reads.
    static Message createCommand(std::unique_ptr<GenericReader>& reader, std::unique_ptr<Command>& command);
    // The same over the XML reader, which offers no element.
    static Message createCommandFromXml(const std::string& text, std::unique_ptr<Command>& command);
};

}  // namespace relationaldb
