// The command tags and the classes that read them.
#include "database/relational/command_factory.h"

#include <exception>

#include "database/relational/initialise_store_command.h"
#include "database/store/generic_reader.h"
#include "general/runtime/catalogue.h"
#include "general/runtime/str.h"
#include "generic/message.h"

namespace relationaldb {

namespace {

const char kNotValidCommand[] = "The token is not valid command";
constexpr int kNotValidCommandNumber = 999;

template <class C> Command* make(std::unique_ptr<GenericReader>& reader) { return new C(reader); }

// A new command needs one row in kCommandTags and a class whose constructor takes the reader,
// which make calls.
struct CommandTag {
    const char* tag;
    Command* (*make)(std::unique_ptr<GenericReader>& reader);
};

// In the order they are tried; a tag matches only exactly.
const CommandTag kCommandTags[] = {
    {"IRS", make<InitialiseRelationalStoreCommand>},
};

}  // namespace

Message CommandFactory::createCommand(std::unique_ptr<GenericReader>& reader, std::unique_ptr<Command>& command) {
    for (const CommandTag& c : kCommandTags) {
        if (!reader->is(c.tag)) continue;
        // A command's constructor expects the reader just inside its element, so the tag has to be
        // passed first.
        reader->skip();
        try {
            // command is assigned only once the constructor has finished, so a throw leaves the
            // caller's pointer as it was.
            std::unique_ptr<Command> made(c.make(reader));
            command = std::move(made);
        } catch (const Message& failure) {
            return failure;
        }
        return Message();
    }
    return Message(kNotValidCommand, kNotValidCommandNumber, 0);
}

Message CommandFactory::createCommandFromTokens(const std::string& text, std::unique_ptr<Command>& command) {
    // Declared before reader and therefore destroyed after it, so the string is there for as long
    // as the reader is.
    std::string copy = text;
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(copy);
    return createCommand(reader, command);
}

Message CommandFactory::createCommandFromXml(const std::string& text, std::unique_ptr<Command>& command) {
    std::unique_ptr<GenericReader> reader = GenericReader::createXmlReader(text);
    return createCommand(reader, command);
}

char* CommandFactory::createCommand(const std::string& text, std::unique_ptr<Command>& command) {
    // The boundary toward the C-style file handler: nothing is thrown past it.
    Message result;
    // createCommand has already turned a Message thrown by a command's constructor into a return
    // value. This try is for the rest: std::bad_alloc, for example, gives its what() text, and a
    // type not derived from std::exception gives Error_InvalidState.
    try {
        result = createCommandFromTokens(text, command);
    } catch (const std::exception& e) {
        result = Message(e.what(), 0, 0);
    } catch (...) {
        result = Message(Error_InvalidState, 0, 0);
    }
    if (result.success()) return nullptr;
    // result ends with this call and its text with it, so the caller gets a saved string instead.
    return Str_Save_Ex(nullptr, result.getText().c_str());
}

}  // namespace relationaldb
