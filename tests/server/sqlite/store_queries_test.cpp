// The queries the server's store installs into the factory.
#include "server/sqlite/store_queries.h"

#include <gtest/gtest.h>

#include "database/relational/command.h"
#include "database/relational/query.h"
#include "generic/message.h"

namespace {

using relationaldb::Query;

// Drives a query made by the factory through its operations, none of which it supports, and then
// destroys it. Reading answers with a failed message, while inserts and transactions throw one.
// The command sets a flag of the test when it is destroyed, so the test can tell when the query
// lets go of it.
class MarkedCommand : public relationaldb::Command {
public:
    explicit MarkedCommand(bool& deleted) : deleted(deleted) {}
    ~MarkedCommand() override { deleted = true; }
    void toToken(std::unique_ptr<GenericWriter>&) const override {}
    Message executeSql(Query* query) const override { return query->executeSql("SELECT 1;"); }
    Message executeSproc(relationaldb::StoredProcedureQuery*) const override { return Message(); }
    relationaldb::ResultTokeniser* createTokeniser(std::string&) const override { return nullptr; }

private:
    bool& deleted;
};

TEST(StoreQueries, QueriesWithoutAStoreAnswerNotSupportedAndOwnTheCommand) {
    relationaldb::installStoreQueries();
    bool deleted = false;
    Query* q = relationaldb::QueryFactory::createQuery(new MarkedCommand(deleted));
    ASSERT_NE(nullptr, q);
    char buffer[6144];
    // A marker no call would return as a length: even a refused read has to set it to 0.
    int length = -7;
    Message m = q->fillBuffer(6144, buffer, &length);
    EXPECT_TRUE(m.failure());
    EXPECT_EQ("Not supported\n", m.getText());
    EXPECT_EQ(0, length);
    int rowId = 42;
    EXPECT_THROW(q->executeInsertSql("INSERT", rowId), Message);
    EXPECT_THROW(q->executeConditionalInsertSql("INSERT", rowId), Message);
    EXPECT_THROW(delete q->beginTransaction(), Message);
    EXPECT_EQ(42, rowId);
    // The refused calls must leave the command alive; only destroying the query ends it.
    EXPECT_FALSE(deleted);
    delete q;  // through the base
    EXPECT_TRUE(deleted);
}

}  // namespace
