// The command factory: turns the token text of a file-open request into a
// relational command. Without a relational store no command is known, and
// every text is answered "Not supported".
#pragma once

#include <memory>
#include <string>

#include "database/relational/command.h"

namespace relationaldb {

class CommandFactory {
public:
    // Null with the new command in command, or an interned error text (release
    // with Str_Delete_Ex) with command unchanged.
    static char* createCommand(const std::string& text, std::unique_ptr<Command>& command);
};

}  // namespace relationaldb
