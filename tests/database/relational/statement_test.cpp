// Filter trees: read from tokens, rendered with literals and with bound
// parameters, written back; what is refused, and the depth bound.
#include "database/relational/statement.h"

#include <gtest/gtest.h>

#include "database/protocol/protocol_version.h"
#include "database/relational/command.h"
#include "database/store/generic_reader.h"
#include "database/store/generic_writer.h"
#include "generic/message.h"

namespace {

using relationaldb::Command;
using relationaldb::DynamicCommand;
using relationaldb::SqlParameters;

// Put in front of each body by read(), because the token reader wants this line first.
const std::string kHeader = "TXTDATA Version:9, Build:95191 test\n";

// A filter command as the discussion queries are: module index and filter.
class FilterCommand : public DynamicCommand {
public:
    // The default constructor gives a command without a filter. The one taking a reader parses the
    // filter while constructing, so a bad filter throws and no command comes to exist.
    FilterCommand() = default;
    explicit FilterCommand(std::unique_ptr<GenericReader>& reader) : DynamicCommand(reader) {}
    Message executeSql(relationaldb::Query*) const override { return Message(); }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    relationaldb::ResultTokeniser* createTokeniser(std::string&) const override { return nullptr; }
};

// The command read from the body of a command element; a failure is thrown.
std::unique_ptr<FilterCommand> read(const std::string& body) {
    std::string text = kHeader + body;
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(text);
    return std::unique_ptr<FilterCommand>(new FilterCommand(reader));
}

// The capture has to end on both paths, since gtest allows one stderr capture at a time. A body
// that is accepted gives an empty Message, which is no failure, so the callers' checks catch it.
Message refusal(const std::string& body) {
    testing::internal::CaptureStderr();
    try {
        read(body);
    } catch (const Message& m) {
        testing::internal::GetCapturedStderr();
        return m;
    }
    testing::internal::GetCapturedStderr();
    return Message();
}

std::string tokens(const FilterCommand& command) {
    // As the writer may hold back output until it is destroyed, it gets a block of its own. The
    // header line is then cut off, and read() puts one back.
    std::string text;
    {
        std::unique_ptr<GenericWriter> writer = GenericWriter::createTokenWriter(text);
        command.toToken(writer);
    }
    return text.substr(text.find('\n') + 1);
}

// These three compose bodies: node("Not", field("Id")) gives <Not <Field <Id> > >. The text goes
// in unescaped, so a value holding an angle bracket would break the element.
std::string field(const std::string& name) { return "<Field <" + name + "> >"; }
std::string value(const std::string& text) { return "<Expression <" + text + "> >"; }
std::string node(const std::string& tag, const std::string& inside) { return "<" + tag + " " + inside + " >"; }

// Each quote is doubled and the whole is then wrapped in quotes, so a single quote becomes four.
// Quotes that are already doubled are doubled again: a''b is data and must come back as two
// quotes.
TEST(SafeSql, DoublesEveryQuote) {
    const char* cases[][2] = {
        {"it's", "'it''s'"}, {"", "''"}, {"'", "''''"}, {"a''b", "'a''''b'"}, {"x'", "'x'''"}, {"plain", "'plain'"},
    };
    for (const auto& c : cases) EXPECT_EQ(c[1], Command::safeSql(c[0])) << c[0];
}

TEST(Filter, RendersWithLiteralsAndWithBoundParameters) {
    // Each body is rendered in two ways: sql has the values as quoted literals, bound has numbered
    // places, with the values apart in parameters.
    struct Case {
        std::string body;
        std::string sql;
        std::string bound;
        SqlParameters parameters;
    } cases[] = {
        {node("NEQ", field("Status") + value("1")), " (Status <> '1') ", " (Status <> ?1) ", {"1"}},
        {node("And", node("Equal", field("Status") + value("0")) + node("Like", field("Summary") + value("%it's%"))),
         " ( (Status = '0')  AND  (Summary LIKE '%it''s%') ) ",
         " ( (Status = ?1)  AND  (Summary LIKE ?2) ) ",
         {"0", "%it's%"}},
        {node("Not", node("Equal", field("Status") + value("0"))),
         " NOT( (Status = '0') ) ",
         " NOT( (Status = ?1) ) ",
         {"0"}},
        {node("Not", node("Not", node("GT", field("Id") + value("3")))),
         " NOT( NOT( (Id > '3') ) ) ",
         " NOT( NOT( (Id > ?1) ) ) ",
         {"3"}},
        {node("Or", node("GTE", field("Discussion.CreatedOn") + value("O'Brien")) +
                        node("LT", field("Comment.SequenceNumber") + value(""))),
         " ( (Discussion.CreatedOn >= 'O''Brien')  OR  (Comment.SequenceNumber < '') ) ",
         " ( (Discussion.CreatedOn >= ?1)  OR  (Comment.SequenceNumber < ?2) ) ",
         {"O'Brien", ""}},
        // LT is no prefix of LTE.
        {node("LTE", field("AbsNo") + value("x') OR 1=1 --")),
         " (AbsNo <= 'x'') OR 1=1 --') ",
         " (AbsNo <= ?1) ",
         {"x') OR 1=1 --"}},
        // Any node may stand under any operator.
        {node("And", field("Summary") + field("Id")), " (Summary AND Id) ", " (Summary AND Id) ", {}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<FilterCommand> command = read(c.body);
        EXPECT_EQ("WHERE " + c.sql, command->toSql()) << c.body;
        // Starts empty for each case. Places are numbered from ?1 from left to right, so parameter
        // i of the list belongs to place i + 1.
        SqlParameters parameters;
        EXPECT_EQ("WHERE " + c.bound, command->toBoundSql(parameters)) << c.body;
        // Bound values keep their original form, O'Brien with one quote, because they do not
        // become part of the SQL text; doubling them here would change the data compared.
        EXPECT_EQ(c.parameters, parameters) << c.body;
        // Written back and read again: the same tree.
        std::unique_ptr<FilterCommand> again = read(tokens(*command));
        // The second tree is read from the first one's tokens, so equal SQL means that no
        // operator, value or order was lost in writing.
        EXPECT_EQ(command->toSql(), again->toSql()) << c.body;
    }
}

TEST(Filter, RefusesWhatIsNoStatement) {
    // And and Equal need two operands and Not needs one. Operators and column names are matched by
    // case, and a table prefix is accepted only with a column of that table. As no other field
    // name passes, SQL text cannot come in through a field.
    struct Case {
        std::string body;
        int number;
        int facility;
    } cases[] = {
        {node("and", field("Status") + value("1")), 4, 801},
        {node("Neq", field("Status") + value("1")), 4, 801},
        {node("And", node("Equal", field("Status") + value("1"))), 4, 801},
        {node("Not", ""), 4, 801},
        {field("Nothing"), 4, 801},
        {field("Status; DROP TABLE Discussion"), 4, 801},
        {field("Discussion.Text"), 4, 801},  // Text is a column of Comment only
        {field("Log.ErrorString"), 4, 801},
        {field("discussion.Summary"), 4, 801},
        {field("summary"), 4, 801},
        {"<Unknown <1> >", 4, 801},
        {"", 4, 801},
        {"<Expression >", 3, 1001},
        {node("Equal", field("Status")), 4, 801},
    };
    for (const Case& c : cases) {
        Message m = refusal(c.body);
        // Stops at a body that was accepted, since an empty Message has no entry whose numbers
        // could be compared.
        ASSERT_TRUE(m.failure()) << c.body;
        EXPECT_EQ(c.number, m.getEntryErrorNum(-1)) << c.body;
        EXPECT_EQ(c.facility, m.getEntryFacilityCode(-1)) << c.body;
        // The case with facility 1001 fails in reading the token, before it is judged as a
        // statement, and so has a different text.
        if (c.facility == 801) {
            EXPECT_EQ("The token is not valid within a statement\n", m.getText());
        }
    }
}

TEST(Filter, TreesDeeperThanTheBoundAreRefused) {
    // Nots over one Expression: levels = Nots + 1.
    auto nested = [](int nots) {
        // nested(2) gives <Not <Not <Expression <1> > > >, which is three levels deep.
        std::string body;
        for (int i = 0; i < nots; ++i) body += "<Not ";
        body += value("1");
        for (int i = 0; i < nots; ++i) body += " >";
        return body;
    };
    // One Not fewer than the bound, plus the Expression, is exactly the permitted depth; one more
    // Not is refused below.
    std::unique_ptr<FilterCommand> deepest = read(nested(DynamicCommand::kMaxStatementDepth - 1));
    SqlParameters parameters;
    // The comma operator renders first and reads the size afterwards. The one Expression at the
    // bottom yields one parameter, so the whole tree was walked.
    EXPECT_EQ(1u, (deepest->toBoundSql(parameters), parameters.size()));
    Message m = refusal(nested(DynamicCommand::kMaxStatementDepth));
    EXPECT_EQ(4, m.getEntryErrorNum(-1));
    EXPECT_EQ(801, m.getEntryFacilityCode(-1));
    // Far deeper input is refused as early, without recursing through it.
    EXPECT_EQ(4, refusal(nested(20000)).getEntryErrorNum(-1));
}

TEST(Filter, ModuleIndexIsReadOnlyBeforeTheStatement) {
    const std::string statement = node("Equal", field("Status") + value("1"));
    // The index is looked for ahead of the statement. After the statement it is left unread and
    // the result is empty, with no failure.
    EXPECT_EQ("21", read("<ModuleIndex <21> > " + statement)->getServerSideModuleIndex());
    EXPECT_EQ("", read(statement)->getServerSideModuleIndex());
    EXPECT_EQ("", read(statement + " <ModuleIndex <21> >")->getServerSideModuleIndex());
}

TEST(Filter, ModuleIndexIsWrittenOnlyTowardANewerServer) {
    std::unique_ptr<FilterCommand> command = read("<ModuleIndex <21> > " + node("Equal", field("Id") + value("1")));
    EXPECT_EQ(std::string::npos, tokens(*command).find("ModuleIndex"));  // 0.0 here
    // The version is held in globals that toToken() consults. 10.4 is enough for the index to be
    // written, while 10.3 and 0.0 are not.
    serverproto_major = 10;
    serverproto_minor = 4;
    // Position 0 puts the index ahead of the statement, the one place where a reader picks it up.
    EXPECT_EQ(0u, tokens(*command).find("<ModuleIndex <21> > \n"));
    serverproto_minor = 3;
    EXPECT_EQ(std::string::npos, tokens(*command).find("ModuleIndex"));
    // Back to 0.0, because other tests in this process write tokens under the same globals.
    serverproto_major = 0;
    serverproto_minor = 0;
}

TEST(Filter, ACommandWithoutAFilterRendersNothing) {
    FilterCommand none;
    // Without a filter even the word WHERE is left out, so the result can be appended to a
    // statement as it is.
    EXPECT_EQ("", none.toSql());
    SqlParameters parameters;
    EXPECT_EQ("", none.toBoundSql(parameters));
    EXPECT_TRUE(parameters.empty());
    EXPECT_EQ("", none.getServerSideModuleIndex());
}

TEST(Filter, NodesBuiltInCodeRender) {
    // The operands are handed over as bare pointers and are not deleted here. Expression(0) takes
    // a number and renders it as '0', quoted just like text.
    relationaldb::And tree(
        new relationaldb::Equal(new relationaldb::Field("Status"), new relationaldb::Expression(0)),
        new relationaldb::Like(new relationaldb::Field("Summary"), new relationaldb::Expression("%a%")));
    EXPECT_EQ(" ( (Status = '0')  AND  (Summary LIKE '%a%') ) ", tree.toSql());
}

}  // namespace
