// The query base: one run of its command, the result handed out in chunks,
// failures answered; and the factory, which makes what the store installed.
#include "database/relational/query.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/relational/command.h"
#include "database/relational/result_tokeniser.h"
#include "database/relational/serializer.h"
#include "database/store/generic_reader.h"
#include "generic/message.h"

namespace {

using relationaldb::Command;
using relationaldb::Query;

// A query whose "store" appends a fixed text to the result.
class TextQuery : public Query {
public:
    // The command passes to the base, which deletes it with the query; callers hand over a fresh
    // one and do not delete it.
    TextQuery(const Command* c, std::string text) : Query(c), text(std::move(text)) {}
    Transaction* beginTransaction() override { return nullptr; }
    // Without a tokeniser the text goes into the result as it is. With one, it is passed on as a
    // single row of one column named c, between initTokeniser() and closeTokeniser(), as a store
    // would bracket its rows.
    Message executeSql(const std::string&, const relationaldb::SqlParameters&) override {
        if (!tokeniser) {
            result += text;
            return Message();
        }
        tokeniser->initTokeniser();
        // tokenise() takes pointers to writable characters, hence &text[0] and the local name
        // array in place of string literals. For an empty text this points at the terminator and
        // gives an empty value.
        char* values[] = {&text[0]};
        char name[] = "c";
        char* names[] = {name};
        Message m = tokeniser->tokenise(1, values, names);
        tokeniser->closeTokeniser();
        return m;
    }
    Message executeInsertSql(const std::string&, const relationaldb::SqlParameters&, int&) override {
        return Message();
    }
    Message executeConditionalInsertSql(const std::string&, const relationaldb::SqlParameters&, int&) override {
        return Message();
    }

private:
    std::string text;
};

// Lives outside the command and is held by reference, so the run count and the deletion can still
// be read once the query has destroyed the command. It has to be declared before the query.
struct Probe {
    int runs = 0;
    bool deleted = false;
};

// Runs one statement; counts its runs; may fail by return or by any throw.
class ProbeCommand : public Command {
public:
    enum Mode { Succeed, Return, Throw, ThrowText, ThrowStd, ThrowOther };
    ProbeCommand(Probe& probe, Mode mode, bool withTokeniser = false)
        : probe(probe), mode(mode), withTokeniser(withTokeniser) {}
    ~ProbeCommand() override { probe.deleted = true; }
    void toToken(std::unique_ptr<GenericWriter>&) const override {}
    Message executeSql(Query* query) const override {
        // Counted before anything can fail, so a failing run counts too. The method is const, but
        // the count sits behind a reference and may change.
        ++probe.runs;
        // The statement runs first in every mode, so its rows are already written when the failure
        // comes. That is what lets the tests check that those rows do not reach the reader.
        Message result = query->executeSql("SELECT 1;");
        switch (mode) {
        case Return: return Message("command failed", 4, 801);
        case Throw: throw Message("command threw", 5, 801);
        case ThrowText: throw "More than one row inserted - ERROR";
        case ThrowStd: throw std::runtime_error("out of something");
        case ThrowOther: throw 7;
        default: return result;
        }
    }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    relationaldb::ResultTokeniser* createTokeniser(std::string& result) const override {
        // A null tokeniser makes TextQuery append its text raw, and makes fillBuffer() return a
        // failure as its Message instead of writing an error record.
        return withTokeniser ? new RowTokeniser(result) : nullptr;
    }

    // One "Row" element per row.
    class RowTokeniser : public relationaldb::ResultTokeniser {
    public:
        using ResultTokeniser::ResultTokeniser;
        Message tokenise(int, char** values, char**) override {
            writeString("Row", values[0]);
            return Message();
        }
    };

private:
    Probe& probe;
    Mode mode;
    bool withTokeniser;
};

// Collects the lengths of successive calls on one query. The buffer has at least one byte, so its
// data pointer can be used even for a chunk of 0.
std::vector<int> chunkLengths(Query& q, int chunk, int calls) {
    std::vector<int> lengths;
    std::vector<char> buffer(static_cast<size_t>(chunk > 0 ? chunk : 1));
    for (int i = 0; i < calls; ++i) {
        // -7 is no possible length; if it shows up in the result, fillBuffer() did not set the
        // length.
        int length = -7;
        EXPECT_TRUE(q.fillBuffer(chunk, buffer.data(), &length).success());
        lengths.push_back(length);
    }
    return lengths;
}

TEST(QueryChunks, ResultIsHandedOutInChunks) {
    struct Case {
        // 6145 bytes come as 6144, then 1, then 0. Exactly 6144 come as one full chunk and then 0,
        // so a full chunk does not tell the caller whether more follows.
        size_t size;
        std::vector<int> lengths;  // of three calls with 6144
    } cases[] = {
        {0, {0, 0, 0}}, {1, {1, 0, 0}}, {6144, {6144, 0, 0}}, {6145, {6144, 1, 0}}, {12288, {6144, 6144, 0}},
    };
    for (const Case& c : cases) {
        Probe probe;
        TextQuery q(new ProbeCommand(probe, ProbeCommand::Succeed), std::string(c.size, 'r'));
        EXPECT_EQ(c.lengths, chunkLengths(q, 6144, 3)) << c.size;
        // Later chunks come from the kept result; a second run would mean the statement is
        // executed once per chunk.
        EXPECT_EQ(1, probe.runs) << c.size;
    }
}

TEST(QueryChunks, BytesArriveInOrder) {
    Probe probe;
    std::string text;
    // 4096 is no multiple of 26, so each chunk starts at a different letter and a repeated or
    // swapped chunk changes the text.
    for (int i = 0; i < 10000; ++i) text.push_back(static_cast<char>('a' + i % 26));
    TextQuery q(new ProbeCommand(probe, ProbeCommand::Succeed), text);
    std::string got;
    char buffer[4096];
    int length = 0;
    do {
        ASSERT_TRUE(q.fillBuffer(sizeof buffer, buffer, &length).success());
        got.append(buffer, static_cast<size_t>(length));
    } while (length == static_cast<int>(sizeof buffer));
    EXPECT_EQ(text, got);
}

TEST(QueryChunks, ZeroChunkRunsButHandsOutNothing) {
    Probe probe;
    TextQuery q(new ProbeCommand(probe, ProbeCommand::Succeed), "abc");
    // A chunk of 0 still runs the command, but takes nothing from the result: the next call hands
    // out all of "abc" without another run.
    EXPECT_EQ(std::vector<int>({0}), chunkLengths(q, 0, 1));
    EXPECT_EQ(1, probe.runs);
    char buffer[6144];
    int length = 0;
    ASSERT_TRUE(q.fillBuffer(6144, buffer, &length).success());
    EXPECT_EQ("abc", std::string(buffer, static_cast<size_t>(length)));
}

TEST(QueryChunks, ResetRunsTheCommandAgain) {
    Probe probe;
    TextQuery q(new ProbeCommand(probe, ProbeCommand::Succeed), "abc");
    EXPECT_EQ(std::vector<int>({3, 0}), chunkLengths(q, 6144, 2));
    // After the reset the length is 3 again, not 6, so the old result is dropped before the second
    // run adds to it.
    q.reset();
    EXPECT_EQ(std::vector<int>({3}), chunkLengths(q, 6144, 1));
    EXPECT_EQ(2, probe.runs);
}

TEST(QueryChunks, FailedRunIsAnsweredOnceAndNotRepeated) {
    for (ProbeCommand::Mode mode : {ProbeCommand::Return, ProbeCommand::Throw}) {
        // With no tokeniser there is no place for an error record, so the first call returns the
        // failure itself, whether the command returned it or threw it. The length is still set, to
        // 0.
        Probe probe;
        TextQuery q(new ProbeCommand(probe, mode), "rows before the failure");
        char buffer[6144];
        int length = -7;
        Message m = q.fillBuffer(6144, buffer, &length);
        EXPECT_TRUE(m.failure());
        // getText() ends the message with a newline that the command did not give.
        EXPECT_EQ(mode == ProbeCommand::Return ? "command failed\n" : "command threw\n", m.getText());
        EXPECT_EQ(0, length);
        // Not run again, and no rows of the failed run leak out.
        EXPECT_TRUE(q.fillBuffer(6144, buffer, &length).success());
        EXPECT_EQ(0, length);
        EXPECT_EQ(1, probe.runs);
    }
}

TEST(QueryRun, EveryFailureOfTheRunBecomesTheErrorRecordOnce) {
    // A Message keeps its own code, 4 or 5. Thrown text and standard exceptions keep their words
    // but get code 0, and anything else, such as the thrown 7, becomes the general internal error.
    struct Case {
        ProbeCommand::Mode mode;
        const char* text;
        int code;
    } cases[] = {
        {ProbeCommand::Return, "command failed\n", 4},
        {ProbeCommand::Throw, "command threw\n", 5},
        {ProbeCommand::ThrowText, "More than one row inserted - ERROR\n", 0},
        {ProbeCommand::ThrowStd, "out of something\n", 0},
        {ProbeCommand::ThrowOther, "An internal error has occurred\n", 0},
    };
    for (const Case& c : cases) {
        Probe probe;
        // The third argument asks for a tokeniser. That changes how a failure is told: the call
        // below succeeds, and the failure is read from the result.
        TextQuery q(new ProbeCommand(probe, c.mode, true), "a row written before the failure");
        std::vector<char> buffer(6144);
        int length = -7;
        ASSERT_TRUE(q.fillBuffer(6144, buffer.data(), &length).success()) << c.text;
        std::string text(buffer.data(), static_cast<size_t>(length));
        // The row was written before the failure, so the result has to be cleared before the error
        // record goes in.
        EXPECT_EQ(text.find("a row written"), std::string::npos) << text;
        std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(text);
        relationaldb::FieldMap fields;
        // Reads the record back into fields by key; the code arrives as text, hence to_string
        // below.
        relationaldb::ErrorSerializer::load(reader, fields);
        EXPECT_EQ(c.text, fields[relationaldb::COMMAND_ERRORSTRING]);
        EXPECT_EQ(std::to_string(c.code), fields[relationaldb::COMMAND_ERRORCODE]);
        // Handed out and never run again.
        EXPECT_TRUE(q.fillBuffer(6144, buffer.data(), &length).success());
        EXPECT_EQ(0, length);
        EXPECT_EQ(1, probe.runs);
    }
}

TEST(QueryRun, RowsOfASuccessfulRunAreItsResult) {
    Probe probe;
    // Angle brackets delimit tokens, so this value comes back whole only if the writer escapes it
    // and the reader undoes that.
    TextQuery q(new ProbeCommand(probe, ProbeCommand::Succeed, true), "x<y>");
    char buffer[6144];
    int length = 0;
    ASSERT_TRUE(q.fillBuffer(6144, buffer, &length).success());
    std::string text(buffer, static_cast<size_t>(length));
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(text);
    EXPECT_EQ("x<y>", reader->expectString("Row"));
}

TEST(QueryRun, ATokeniserThatFailsToBeMadeReleasesTheCommand) {
    // Throws while the TextQuery is still being constructed. The destructor of an unfinished
    // object does not run, so the command must be released on the way out; probe.deleted shows
    // that it was.
    class Unmakeable : public ProbeCommand {
    public:
        using ProbeCommand::ProbeCommand;
        relationaldb::ResultTokeniser* createTokeniser(std::string&) const override { throw std::bad_alloc(); }
    };
    Probe probe;
    EXPECT_THROW(TextQuery(new Unmakeable(probe, ProbeCommand::Succeed), ""), std::bad_alloc);
    EXPECT_TRUE(probe.deleted);
}

TEST(QueryFactory, MakesWhatTheStoreInstalledAndRefusesWithoutIt) {
    Probe probe;
    // The installed maker is global, so it is cleared first and the refusal does not depend on
    // which tests ran earlier.
    relationaldb::QueryFactory::install(nullptr);
    try {
        // createQuery() owns the command from the call on, even when it throws, so the caller has
        // nothing to delete.
        relationaldb::QueryFactory::createQuery(new ProbeCommand(probe, ProbeCommand::Succeed));
        ADD_FAILURE() << "a query without a store";
    } catch (const Message& m) {
        EXPECT_EQ("An internal error has occurred\n", m.getText());
    }
    EXPECT_TRUE(probe.deleted);  // the command went with the refusal

    // The maker gets the owning pointer by reference and release() passes the command to the new
    // query, which deletes it from then on.
    relationaldb::QueryFactory::install(
        [](std::unique_ptr<const Command>& c) -> Query* { return new TextQuery(c.release(), "made"); });
    Probe second;
    Query* q = relationaldb::QueryFactory::createQuery(new ProbeCommand(second, ProbeCommand::Succeed));
    ASSERT_NE(nullptr, q);
    char buffer[6144];
    int length = -7;
    EXPECT_TRUE(q->fillBuffer(6144, buffer, &length).success());
    EXPECT_EQ("made", std::string(buffer, static_cast<size_t>(length)));
    // Deleting through Query must reach the derived destructor and also free the command, which
    // second.deleted confirms.
    delete q;  // through the base
    EXPECT_TRUE(second.deleted);
    // Takes the maker out again, or later tests in this process would get TextQuery objects.
    relationaldb::QueryFactory::install(nullptr);
}

}  // namespace
