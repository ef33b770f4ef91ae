// No relational store is built into this server yet: no command is known.
#include "database/relational/command_factory.h"

#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"

namespace relationaldb {

char* CommandFactory::createCommand(const std::string&, std::unique_ptr<Command>&) {
    return Str_Save_Ex(nullptr, String_Not_supported);
}

}  // namespace relationaldb
