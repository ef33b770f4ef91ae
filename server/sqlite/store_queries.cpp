// No relational store is built into this server yet, so the queries the
// factory makes answer every statement with "Not supported".
#include "server/sqlite/store_queries.h"

#include "database/relational/query.h"
#include "general/runtime/catalogue.h"
#include "generic/message.h"

namespace relationaldb {

namespace {

// A query on a store that does not exist.
class AbsentStoreQuery : public Query {
public:
    explicit AbsentStoreQuery(const Command* cmd) : Query(cmd) {}
    Transaction* beginTransaction() override { throw notSupported(); }
    Message executeSql(const std::string&) override { throw notSupported(); }
    Message executeInsertSql(const std::string&, int&) override { throw notSupported(); }
    Message executeConditionalInsertSql(const std::string&, int&) override { throw notSupported(); }

private:
    static Message notSupported() { return Message(String_Not_supported, 802, 0); }
};

// Nothing here deletes the command: when this throws, the caller still
// owns it and deletes it (a database file owns it from its start).
Query* makeQuery(const Command* cmd) { return new AbsentStoreQuery(cmd); }

}  // namespace

void installStoreQueries() { QueryFactory::install(makeQuery); }

}  // namespace relationaldb
