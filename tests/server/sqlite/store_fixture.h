// A store on a real SQLite file in a fresh data directory ("v6data/relData"
// made), and a command whose tokeniser records what it was handed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/relational/command.h"
#include "database/relational/result_tokeniser.h"
#include "generic/message.h"
#include "server/sqlite/sqlite_database.h"
#include "server/sqlite/sqlite_query.h"
#include "support/server_fixture.h"
#include "tests/server/sqlite/sqlite_shell.h"

namespace storetest {

struct Recording {
    int inits = 0;
    int closes = 0;
    std::vector<std::vector<std::string>> rows;  // "(null)" for SQL NULL
    std::vector<std::string> names;  // of the last row
    int refuseRow = 0;  // 1-based; 0 refuses none
};

class RecordingTokeniser : public relationaldb::ResultTokeniser {
public:
    RecordingTokeniser(std::string& result, Recording& recording) : ResultTokeniser(result), recording(recording) {}
    void initTokeniser() override { ++recording.inits; }
    void closeTokeniser() override { ++recording.closes; }
    Message tokenise(int columns, char** values, char** names) override {
        std::vector<std::string> row;
        recording.names.clear();
        for (int i = 0; i < columns; ++i) {
            row.push_back(values[i] ? values[i] : "(null)");
            recording.names.push_back(names[i]);
        }
        recording.rows.push_back(row);
        if (int(recording.rows.size()) == recording.refuseRow) return Message("row refused", 9, 801);
        return Message();
    }

private:
    Recording& recording;
};

// Runs nothing itself; tests call the query's operations.
class RecordingCommand : public relationaldb::Command {
public:
    explicit RecordingCommand(Recording& recording) : recording(recording) {}
    void toToken(std::unique_ptr<GenericWriter>&) const override {}
    Message executeSql(relationaldb::Query*) const override { return Message(); }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    relationaldb::ResultTokeniser* createTokeniser(std::string& result) const override {
        return new RecordingTokeniser(result, recording);
    }

private:
    Recording& recording;
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = orvextest::makeTempDir();
        ASSERT_FALSE(root.empty());
        std::filesystem::create_directories(root + "/v6data/relData");
        file = root + "/v6data/relData/store.rdb";
        store.reset(new relationaldb::SQLiteDatabase(file));
    }
    void TearDown() override {
        store.reset();
        orvextest::removeTree(root);
    }

    // A query on the test's store for the command.
    std::unique_ptr<relationaldb::SQLiteQuery> query(relationaldb::Command* command) {
        return std::unique_ptr<relationaldb::SQLiteQuery>(new relationaldb::SQLiteQuery(*store, command));
    }
    std::unique_ptr<relationaldb::SQLiteQuery> recordingQuery() { return query(new RecordingCommand(recording)); }

    // Closes the store so the shell may read the file.
    std::string shellAfterClose(const std::string& sql) {
        store.reset();
        return shell(file, sql);
    }

    std::string root, file;
    std::unique_ptr<relationaldb::SQLiteDatabase> store;
    Recording recording;
};

}  // namespace storetest
