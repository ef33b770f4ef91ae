// A filter command run on a real store file: its bound filter selects the
// rows the literal SQL selects in the sqlite3 shell, a large result arrives
// whole in 6144-byte chunks, and a failing statement arrives as one error
// record in place of the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database/relational/command.h"
#include "database/relational/result_tokeniser.h"
#include "database/relational/serializer.h"
#include "database/store/generic_reader.h"
#include "tests/server/sqlite/store_fixture.h"

namespace {

using relationaldb::SqlParameters;

// One "Row" record per row: its Id and Summary.
class RowTokeniser : public relationaldb::ResultTokeniser {
public:
    using ResultTokeniser::ResultTokeniser;
    Message tokenise(int, char** values, char**) override {
        std::unique_ptr<GenericWriter::Helper> record = writer->write("Row");
        writeString("Id", values[0]);
        writeString("Summary", values[1]);
        return Message();
    }
};

// Builds two statements from one filter: one with its values bound for the query, one with them
// written into the text for the shell. Both take the same select and order, because the first test
// compares the two results as text.
class SummaryFilter : public relationaldb::DynamicCommand {
public:
    explicit SummaryFilter(std::unique_ptr<GenericReader>& reader) : DynamicCommand(reader) {}
    Message executeSql(relationaldb::Query* query) const override {
        SqlParameters parameters;
        return query->executeSql(select() + toBoundSql(parameters) + " ORDER BY Id;", parameters);
    }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    relationaldb::ResultTokeniser* createTokeniser(std::string& result) const override {
        return new RowTokeniser(result);
    }
    std::string literalSql() const { return select() + toSql() + " ORDER BY Id;"; }
    // The trailing space keeps the table name apart from the filter text appended to it. The
    // tokeniser reads columns by position, so Id must stay first and Summary second.
    static std::string select() { return "SELECT Id, Summary FROM Discussion "; }
};

class FilterQueryTest : public storetest::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        std::unique_ptr<relationaldb::SQLiteQuery> q = recordingQuery();
        ASSERT_TRUE(store->createSchema(*q, "1").success());
        // Row i gets Id i and Status i % 2, and every tenth Summary gets a suffix whose apostrophe
        // tries SQL quoting and whose angle brackets try token escaping. Row 30, for instance, is
        // "item 30 it's <odd>" with Status 0.
        ASSERT_TRUE(q->executeSql(
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000) "
            "INSERT INTO Discussion (Id, Summary, CreatedByUserName, CreatedByFullName, CreatedById, CreatedOn, "
            "CreateObjectTimestamp, NextCommentSequenceNumber, Status) SELECT i, 'item ' || i || "
            "CASE WHEN i % 10 = 0 THEN ' it''s <odd>' ELSE '' END, 'u', 'U', 'i', i, i, 1, i % 2 FROM c;"));
    }

    std::unique_ptr<SummaryFilter> filter(const std::string& body) {
        std::string text = "TXTDATA Version:9, Build:95191 test\n" + body;
        std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(text);
        return std::unique_ptr<SummaryFilter>(new SummaryFilter(reader));
    }

    // The whole result read as a query file reads it; the chunk lengths too.
    std::string drain(relationaldb::Query& q, std::vector<int>& lengths) {
        std::string all;
        char chunk[6144];
        int length = 0;
        // A full chunk may not be the last, so reading goes on until a shorter one comes. A result
        // of 12288 bytes would need a third call, giving length 0.
        do {
            Message m = q.fillBuffer(sizeof chunk, chunk, &length);
            EXPECT_TRUE(m.success()) << m.getText();
            lengths.push_back(length);
            // Only the first length bytes belong to this call; a short last chunk leaves bytes of
            // the previous one behind it.
            all.append(chunk, size_t(length));
        } while (length == int(sizeof chunk));
        return all;
    }

    // "id|summary" lines of the records, as the shell lists rows.
    static std::string rows(std::string text) {
        std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(text);
        std::string out;
        // Reading stops at the first token that is not a Row, so an error record lists as an empty
        // string.
        while (reader->is("Row")) {
            std::unique_ptr<GenericReader::Helper> record = reader->expectToken("Row");
            // Read in a statement of its own: two reads within one expression could run in either
            // order, and the fields come in a fixed order.
            std::string id = reader->expectString("Id");
            out += id + "|" + reader->expectString("Summary") + "\n";
        }
        return out;
    }
};

TEST_F(FilterQueryTest, ABoundFilterSelectsWhatItsLiteralSqlSelects) {
    // The first filter selects the 300 multiples of ten, all even and so of Status 0; the second
    // selects 1, 2, 2999 and 3000. The third finds row 30 through a double negation, and the last
    // holds a quote and an OR that must stay part of one compared value.
    const std::string bodies[] = {
        "<And <Equal <Field <Status> > <Expression <0> > > <Like <Field <Discussion.Summary> > "
        "<Expression <%it's%> > > >",
        "<Or <LT <Field <Id> > <Expression <3> > > <GTE <Field <Id> > <Expression <2999> > > >",
        "<Not <NEQ <Field <Summary> > <Expression <item 30 it's \\<odd\\>> > > >",
        "<Equal <Field <Summary> > <Expression <x' OR '1'='1> > >",
    };
    std::vector<std::string> literal;
    std::vector<std::string> bound;
    for (const std::string& body : bodies) {
        std::unique_ptr<SummaryFilter> command = filter(body);
        // Taken before release() hands the command to the query and leaves this pointer empty.
        literal.push_back(command->literalSql());
        std::unique_ptr<relationaldb::SQLiteQuery> q = query(command.release());
        std::vector<int> lengths;
        bound.push_back(rows(drain(*q, lengths)));
    }
    store.reset();  // the shell may read the file now
    for (size_t i = 0; i < literal.size(); ++i) EXPECT_EQ(storetest::shell(file, literal[i]), bound[i]) << literal[i];
    // The comparison above would also pass if both sides were wrong in the same way, so two
    // results are pinned to known rows.
    EXPECT_EQ("30|item 30 it's <odd>\n", bound[2]);
    EXPECT_EQ("", bound[3]);
}

TEST_F(FilterQueryTest, ALargeResultArrivesWholeInChunks) {
    std::unique_ptr<relationaldb::SQLiteQuery> q = query(filter("<GT <Field <Id> > <Expression <0> > >").release());
    std::vector<int> lengths;
    std::string text = drain(*q, lengths);
    // More than ten chunks means at least 61440 bytes, about 20 for each of the 3000 rows.
    ASSERT_GT(lengths.size(), 10u);
    for (size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(6144, lengths[i]);
    EXPECT_LT(lengths.back(), 6144);
    std::string listed = rows(text);
    EXPECT_EQ(3000, std::count(listed.begin(), listed.end(), '\n'));
    EXPECT_EQ(0u, listed.find("1|item 1\n"));
}

TEST_F(FilterQueryTest, AFailingStatementArrivesAsOneErrorRecord) {
    // Readable, but deeper than SQLite's parser takes: the run fails after
    // its writer began, and only the error record is handed out.
    std::string body = "<Equal <Field <Id> > <Expression <1> > >";
    for (int i = 0; i < 90; ++i) body = "<Not " + body + " >";
    std::unique_ptr<relationaldb::SQLiteQuery> q = query(filter(body).release());
    std::vector<int> lengths;
    // The failure travels as data: drain expects success from each fillBuffer call even though the
    // statement failed.
    std::string text = drain(*q, lengths);
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(text);
    relationaldb::FieldMap fields;
    relationaldb::ErrorSerializer::load(reader, fields);
    EXPECT_EQ("parser stack overflow\n", fields[relationaldb::COMMAND_ERRORSTRING]);
    EXPECT_EQ("0", fields[relationaldb::COMMAND_ERRORCODE]);
    EXPECT_FALSE(reader->is("Row"));
}

}  // namespace
