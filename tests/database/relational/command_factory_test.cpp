// The command factory: which texts make a command, which are refused with
// what, and that a refusal leaves the caller's command in place.
#include "database/relational/command_factory.h"

#include <gtest/gtest.h>

#include "database/relational/initialise_store_command.h"
#include "database/store/generic_writer.h"
#include "general/runtime/str.h"
#include "generic/message.h"

namespace {

using relationaldb::Command;
using relationaldb::CommandFactory;

// The reader expects this line ahead of the first element; the cases without it are refused as no
// valid command.
const std::string kHeader = "TXTDATA Version:9, Build:95191 test\n";

class KeptCommand : public Command {
public:
    void toToken(std::unique_ptr<GenericWriter>&) const override {}
    Message executeSql(relationaldb::Query*) const override { return Message(); }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    relationaldb::ResultTokeniser* createTokeniser(std::string&) const override { return nullptr; }
};

// The inner block destroys the writer before the text is used, so that nothing is still pending in
// it. The cut drops the header line; with no newline at all, npos + 1 wraps to 0 and the whole
// text is returned.
std::string tokens(const Command& command) {
    std::string text;
    {
        std::unique_ptr<GenericWriter> writer = GenericWriter::createTokenWriter(text);
        command.toToken(writer);
    }
    return text.substr(text.find('\n') + 1);
}

TEST(CommandFactory, RefusedTextsAnswerTheirFailureAndKeepTheCommand) {
    const std::string notValid = "The token is not valid command\n";
    const std::string unexpected = "Unexpected Token\n";
    // The two answers mark two stages. If no known tag is found after the header, the text is no
    // valid command; once IRS is recognised, a missing or misplaced child is an unexpected token.
    // Tags are matched by case, so irs fails at the first stage.
    struct Case {
        const char* name;
        std::string text;
        std::string answer;
    } cases[] = {
        {"empty", "", notValid},
        {"shorter than the magic", "IRS", notValid},
        {"element on the header line", "<IRS <DataVersion <1> > <VerifyOnly <0> > >\n", notValid},
        {"unknown tag", kHeader + "<DiscussionFilter <Equal <Field <Status> > <Expression <1> > > >\n", notValid},
        {"lower case", kHeader + "<irs <DataVersion <1> > <VerifyOnly <0> > >\n", notValid},
        {"no VerifyOnly", kHeader + "<IRS <DataVersion <1> > >\n", unexpected},
        {"VerifyOnly first", kHeader + "<IRS <VerifyOnly <0> > <DataVersion <1> > >\n", unexpected},
        {"xml", "<IRS><DataVersion>1</DataVersion><VerifyOnly>0</VerifyOnly></IRS>", notValid},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Command> command(new KeptCommand);
        Command* before = command.get();
        testing::internal::CaptureStderr();  // the parse-error report of a strict read
        char* err = CommandFactory::createCommand(c.text, command);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(nullptr, err) << c.name;
        EXPECT_EQ(c.answer, err) << c.name;
        // Interned: the same pointer as any other holder of the text.
        zyl_byte* same = Str_Save_Ex(nullptr, c.answer.c_str());
        EXPECT_EQ(same, err) << c.name;
        // Both the lookup above and the answer itself hold a reference to the interned text, so
        // each is released once.
        Str_Delete_Ex(nullptr, same);
        Str_Delete_Ex(nullptr, err);
        // Compares the address, not the content: a refusal must neither empty the pointer nor put
        // another command in it.
        EXPECT_EQ(before, command.get()) << c.name;
    }
}

TEST(CommandFactory, FailuresCarryTheirNumbersAndFacilities) {
    // The same two stages seen as numbers: an unknown tag gives 999 with facility 0, while IRS
    // without VerifyOnly gives 2 with facility 1001.
    struct Case {
        std::string text;
        int number;
        int facility;
    } cases[] = {
        {kHeader + "<Nothing >\n", 999, 0},
        {kHeader + "<IRS <DataVersion <1> > >\n", 2, 1001},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Command> command;
        testing::internal::CaptureStderr();
        Message m = CommandFactory::createCommandFromTokens(c.text, command);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(m.failure()) << c.text;
        EXPECT_EQ(c.number, m.getEntryErrorNum(-1)) << c.text;
        EXPECT_EQ(c.facility, m.getEntryFacilityCode(-1)) << c.text;
        // A pointer that was null before the refusal has to stay null, so no half-read command is
        // handed out.
        EXPECT_EQ(nullptr, command.get());
    }
    std::unique_ptr<Command> command;
    // Even well-formed XML is refused, with the same text as an unknown tag.
    Message xml = CommandFactory::createCommandFromXml("<IRS/>", command);
    EXPECT_EQ("The token is not valid command\n", xml.getText());
}

TEST(CommandFactory, IrsIsBuiltFromTheFirstElementOnly) {
    std::unique_ptr<Command> command(new KeptCommand);
    // In the text, \<a\> is an escaped <a>, so the first DataVersion is "1.0 <a>". The second
    // element is well formed as well, but its DataVersion of 2 must have no effect.
    const std::string text = kHeader + "<IRS\n <DataVersion <1.0 \\<a\\>> >\n <VerifyOnly <7> >\n>\n" +
                             "<IRS <DataVersion <2> > <VerifyOnly <0> > >\n";
    // Success is a null answer, and the kept command is replaced by the new one.
    EXPECT_EQ(nullptr, CommandFactory::createCommand(text, command));
    ASSERT_NE(nullptr, dynamic_cast<relationaldb::InitialiseRelationalStoreCommand*>(command.get()));
    EXPECT_EQ("", command->getServerSideModuleIndex());
    // VerifyOnly 7 counts as true and is written back as 1.
    EXPECT_EQ("<IRS  <DataVersion <1.0 \\<a\\>> > \n <VerifyOnly <1> > \n >\n", tokens(*command));
    // Built here from the plain string "1.0 <a>". Equal tokens show that reading removed the
    // escapes and that writing put them back.
    EXPECT_EQ(tokens(relationaldb::InitialiseRelationalStoreCommand("1.0 <a>", true)), tokens(*command));
}

}  // namespace
