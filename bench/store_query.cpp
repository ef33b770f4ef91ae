// A filtered query over 100,000 discussions through the relational command
// framework (the command read from its tokens, its filter rendered with
// bound values, the statement prepared and run, every row tokenised into a
// record, the result drained in 6144-byte chunks as a query file is), beside
// the same SQL with its literal values run by the sqlite3 shell on the same
// store file. Rounds alternate the two; the shell's time is its own timer's
// for the statement (not its start-up), ours from the command text to the
// last chunk on an open store.
// Usage: bench_store_query [rows, default 100000] [rounds, default 9]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/relational/command.h"
#include "database/relational/result_tokeniser.h"
#include "database/relational/schema.h"
#include "database/relational/serializer.h"
#include "database/store/generic_reader.h"
#include "database/store/generic_writer.h"
#include "generic/message.h"
#include "server/sqlite/sqlite_database.h"
#include "server/sqlite/sqlite_query.h"
#include "support/temp_dir.h"

namespace {

typedef std::chrono::steady_clock Clock;

const char kColumns[] = "Id, Summary, CreatedByUserName, CreatedOn, Status";

// One "Discussion" record per row, its columns through a field map as the
// discussion tokenisers write them: the schema's name constants as tags and
// keys, one map kept across rows so its entries are reused.
class RowTokeniser : public relationaldb::ResultTokeniser {
public:
    RowTokeniser(std::string& result, bool discard) : ResultTokeniser(result), discard(discard) {}
    Message tokenise(int columns, char** values, char**) override {
        ++rows;
        if (discard) return Message();
        for (int i = 0; i < columns && i < kColumnCount; ++i) {
            if (values[i])
                fields[*kKeys[i]] = values[i];
            else
                fields.erase(*kKeys[i]);
        }
        std::unique_ptr<GenericWriter::Helper> record = writer->write(kRecord);
        for (const std::string* key : kKeys) relationaldb::Serializer::writeString(*key, writer, *key, fields);
        return Message();
    }
    long rows = 0;
    const bool discard;  // rows are counted only: what the records cost shows apart

private:
    static constexpr int kColumnCount = 5;
    static const std::string* const kKeys[kColumnCount];
    static const std::string kRecord;
    relationaldb::FieldMap fields;
};

const std::string* const RowTokeniser::kKeys[] = {&discussion::FIELD_ID, &discussion::FIELD_SUMMARY,
                                                  &discussion::FIELD_CREATEDBYUSERNAME, &discussion::FIELD_CREATEDON,
                                                  &discussion::FIELD_STATUS};
const std::string RowTokeniser::kRecord = "Discussion";

class FilterQuery : public relationaldb::DynamicCommand {
public:
    FilterQuery(std::unique_ptr<GenericReader>& reader, bool discard) : DynamicCommand(reader), discard(discard) {}
    Message executeSql(relationaldb::Query* query) const override {
        relationaldb::SqlParameters parameters;
        return query->executeSql(select() + toBoundSql(parameters) + ";", parameters);
    }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    relationaldb::ResultTokeniser* createTokeniser(std::string& result) const override {
        tokeniser = new RowTokeniser(result, discard);
        return tokeniser;
    }
    static std::string select() { return std::string("SELECT ") + kColumns + " FROM Discussion "; }
    mutable RowTokeniser* tokeniser = nullptr;
    const bool discard;
};

std::string commandText() {
    std::string text;
    std::unique_ptr<GenericWriter> writer = GenericWriter::createTokenWriter(text);
    {
        std::unique_ptr<GenericWriter::Helper> command = writer->write("DiscussionFilter");
        writer->writeString("ModuleIndex", "21");
        std::unique_ptr<GenericWriter::Helper> all = writer->write("And");
        {
            std::unique_ptr<GenericWriter::Helper> equal = writer->write("Equal");
            writer->writeString("Field", "Status");
            writer->writeString("Expression", "1");
        }
        std::unique_ptr<GenericWriter::Helper> like = writer->write("Like");
        writer->writeString("Field", "Discussion.Summary");
        writer->writeString("Expression", "%7%");
    }
    writer.reset();
    return text;
}

// Runs the shell on file with the script on its standard input; its output.
std::string shell(const std::string& file, const std::string& script) {
    std::string scriptPath = file + ".sql";
    FILE* f = fopen(scriptPath.c_str(), "w");
    if (!f) exit(1);
    fputs(script.c_str(), f);
    fclose(f);
    std::string command = "sqlite3 -batch '" + file + "' < '" + scriptPath + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) exit(1);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    if (pclose(p) != 0) {
        fprintf(stderr, "sqlite3 failed: %s\n", out.c_str());
        exit(1);
    }
    return out;
}

// Ours: answers the seconds and counts the rows and result bytes.
double runOurs(relationaldb::SQLiteDatabase& store, const std::string& text, bool discard, long* rows, size_t* bytes) {
    Clock::time_point start = Clock::now();
    std::string copy = text;
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(copy);
    if (!reader->is("DiscussionFilter")) exit(1);
    reader->skip();
    FilterQuery* command = new FilterQuery(reader, discard);
    reader.reset();
    relationaldb::SQLiteQuery query(store, command);
    std::vector<char> chunk(6144);
    int length = 0;
    *bytes = 0;
    do {
        Message m = query.fillBuffer(6144, chunk.data(), &length);
        if (m.failure()) {
            fprintf(stderr, "query failed: %s", m.getText().c_str());
            exit(1);
        }
        *bytes += static_cast<size_t>(length);
    } while (length == 6144);
    *rows = command->tokeniser->rows;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shell: its timer's real time of the statement, output to /dev/null.
double runShell(const std::string& file, const std::string& sql) {
    std::string out = shell(file, ".output /dev/null\n.timer on\n" + sql + "\n");
    size_t at = out.find("Run Time: real ");
    if (at == std::string::npos) {
        fprintf(stderr, "no timer in: %s\n", out.c_str());
        exit(1);
    }
    return atof(out.c_str() + at + 15);
}

void print(const char* name, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    printf("%-28s min %7.1f ms  median %7.1f ms  max %7.1f ms\n", name, times.front() * 1000,
           times[times.size() / 2] * 1000, times.back() * 1000);
}

}  // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? atol(argv[1]) : 100000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 9;
    if (rows <= 0 || rounds <= 0) {
        fprintf(stderr, "usage: bench_store_query [rows] [rounds]\n");
        return 2;
    }
    orvextest::TempDir temp("bench_store_query");
    if (temp.path().empty()) return 1;
    const std::string dir = temp.path();
    std::filesystem::create_directories(dir + "/v6data/relData");
    const std::string file = dir + "/v6data/relData/store.rdb";

    const std::string text = commandText();
    std::string literalSql;
    {
        relationaldb::SQLiteDatabase store(file);
        std::string copy = text;
        std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(copy);
        reader->skip();
        FilterQuery* command = new FilterQuery(reader, true);
        reader.reset();
        literalSql = FilterQuery::select() + command->toSql() + ";";
        relationaldb::SQLiteQuery query(store, command);
        Message made = store.createSchema(query, "bench");
        if (made.failure()) {
            fprintf(stderr, "schema: %s", made.getText().c_str());
            return 1;
        }
    }
    shell(file, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " + std::to_string(rows) +
                    ") INSERT INTO Discussion (Id, Summary, CreatedByUserName, CreatedByFullName, CreatedById, "
                    "CreatedOn, CreateObjectTimestamp, NextCommentSequenceNumber, Status) SELECT i, "
                    "'discussion ' || i || ' about item ' || (i * 7919 % 100000), 'user' || (i % 50), "
                    "'User ' || (i % 50), 'id' || (i % 50), 1700000000 + i, 1700000000 + i, 1, i % 2 FROM c;\n");
    const std::string expected =
        shell(file, "SELECT count(*) FROM (" + literalSql.substr(0, literalSql.size() - 1) + ");\n");

    std::vector<double> ours, withoutRecords, reference;
    long got = 0, counted = 0;
    size_t bytes = 0, none = 0;
    for (int round = 0; round < rounds; ++round) {
        {
            relationaldb::SQLiteDatabase store(file);
            store.getDb();  // the server's store is open once it served
            ours.push_back(runOurs(store, text, false, &got, &bytes));
            withoutRecords.push_back(runOurs(store, text, true, &counted, &none));
        }  // closed: the shell may read the file
        reference.push_back(runShell(file, literalSql));
    }
    if (std::to_string(got) + "\n" != expected || counted != got) {
        fprintf(stderr, "rows differ: %ld and %ld against %s", got, counted, expected.c_str());
        return 1;
    }
    printf("%ld discussions, %ld rows match, %.1f MB of records; %d interleaved rounds\n", rows, got,
           static_cast<double>(bytes) / (1024.0 * 1024.0), rounds);
    printf("SQL: %s\n", literalSql.c_str());
    print("sqlite3 shell (statement)", reference);
    print("command framework", ours);
    print("  the same, rows not written", withoutRecords);
    std::sort(ours.begin(), ours.end());
    std::sort(reference.begin(), reference.end());
    printf("median ratio: %.2f times the shell's time (aim: at most 1.3)\n",
           ours[ours.size() / 2] / reference[reference.size() / 2]);
    return 0;
}
