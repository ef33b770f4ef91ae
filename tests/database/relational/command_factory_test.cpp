#include "database/relational/command_factory.h"

#include <gtest/gtest.h>

#include "generic/message.h"
#include "general/runtime/str.h"

namespace {

class KeptCommand : public relationaldb::Command {
public:
    void toToken(std::unique_ptr<GenericWriter>&) const override {}
    Message executeSql(relationaldb::Query*) const override { return Message(); }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    relationaldb::ResultTokeniser* createTokeniser(std::string&) const override { return nullptr; }
};

TEST(CommandFactory, EveryTextIsNotSupportedAndTheCommandStays) {
    const char* texts[] = {"", "TXTDATA 1\n<DiscussionFilter <ModuleIndex <21> > >\n", "IRS"};
    for (const char* text : texts) {
        std::unique_ptr<relationaldb::Command> command(new KeptCommand);
        relationaldb::Command* before = command.get();
        char* err = relationaldb::CommandFactory::createCommand(text, command);
        ASSERT_NE(nullptr, err);
        EXPECT_STREQ("Not supported", err);
        // Interned: the same pointer as any other holder of the text.
        zyl_byte* same = Str_Save_Ex(nullptr, "Not supported");
        EXPECT_EQ(same, err);
        Str_Delete_Ex(nullptr, same);
        Str_Delete_Ex(nullptr, err);
        EXPECT_EQ(before, command.get());
    }
}

}  // namespace
