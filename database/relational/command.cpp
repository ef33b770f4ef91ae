// The command bases: quoting, the client-side run, and the filter of a
// dynamic command read from tokens, rendered and written back.
#include "database/relational/command.h"

#include "database/protocol/protocol_version.h"
#include "database/relational/schema.h"
#include "database/relational/statement.h"
#include "database/store/dbfile.h"
#include "database/store/generic_reader.h"
#include "database/store/generic_writer.h"
#include "generic/message.h"

namespace relationaldb {

namespace {

const char T_ModuleIndex[] = "ModuleIndex";
const char kNotValidStatement[] = "The token is not valid within a statement";
constexpr int kNotValidStatementNumber = 4;

// Unknown tags, refused column names and trees that are too deep all end here with the same text
// and number. It never returns, so getStatement needs no check after calling it.
[[noreturn]] void notValidStatement() { throw FacilityMessage<801>(kNotValidStatement, kNotValidStatementNumber); }

// Gives each node class a plain function of one signature for kBinaryTags, as the address of a
// constructor cannot be taken.
template <class Node> Statement* makeBinary(Statement* left, Statement* right) { return new Node(left, right); }

struct BinaryTag {
    const char* tag;
    Statement* (*make)(Statement* left, Statement* right);
};

// In the order they are tried; tags match only exactly.
const BinaryTag kBinaryTags[] = {
    {T_And, makeBinary<And>},
    {T_Or, makeBinary<Or>},
    {T_Like, makeBinary<Like>},
    {T_Equal, makeBinary<Equal>},
    {T_NotEqual, makeBinary<NotEqual>},
    {T_GreaterThanEqual, makeBinary<GreaterThanEqual>},
    {T_LessThanEqual, makeBinary<LessThanEqual>},
    {T_GreaterThan, makeBinary<GreaterThan>},
    {T_LessThan, makeBinary<LessThan>},
};

}  // namespace

Message Command::authorise() const { return Message(); }

Message Command::preInvoke(bool& proceed) const {
    proceed = true;
    return Message();
}

Message Command::postInvoke(ResponseProcessor&) const { return Message(); }

std::string Command::safeSql(const std::string& text) {
    std::string quoted = text;
    // After the insert the original quote sits at at + 1, so the search resumes at at + 2; from at
    // + 1 it would find the same quote again without end. In it's the quote is at 2, the text
    // becomes it''s and the search goes on from 4.
    for (std::string::size_type at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2))
        quoted.insert(at, 1, '\'');
    return "'" + quoted + "'";
}

Message Command::execute(ResponseProcessor& processor) const {
    Message result = authorise();
    bool proceed = true;
    if (result.success()) result = preInvoke(proceed);
    // A preInvoke that succeeds but clears proceed ends the run here: nothing is sent, postInvoke
    // is skipped and the caller gets preInvoke's message.
    if (proceed && result.success()) {
        result = executeAgainstDb(processor);
        if (result.success()) result = postInvoke(processor);
    }
    return result;
}

Message Command::executeAgainstDb(ResponseProcessor& processor) const {
    std::string text;
    {
        // The writer lives only in this block, so it is destroyed, and can add nothing more to
        // text, before text is sent.
        std::unique_ptr<GenericWriter> writer = GenericWriter::createTokenWriter(text);
        toToken(writer);
    }
    OrvexdProtocol::DBFILE* file = nullptr;
    if (const char* error = OrvexdProtocol::db_open_query(text.c_str(), &file, nullptr)) return Message(error, 0, 0);
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(file);
    return processor.processResponse(reader);
}

DynamicCommand::DynamicCommand() = default;

// moduleIndex is a member of the base class, so it has to be assigned in the body; by then the
// unique_ptr already owns the filter.
DynamicCommand::DynamicCommand(std::string index, Statement* filter) : statement(filter) {
    moduleIndex = std::move(index);
}

DynamicCommand::DynamicCommand(std::unique_ptr<GenericReader>& reader) {
    // Optional because toToken leaves the element out for servers up to 10.3; moduleIndex then
    // stays empty.
    if (reader->is(T_ModuleIndex)) moduleIndex = reader->expectString(T_ModuleIndex);
    statement.reset(getStatement(reader));
}

// Defined here, where statement.h is included: the header only forward-declares Statement, and
// unique_ptr needs the complete type to delete it.
DynamicCommand::~DynamicCommand() = default;

void DynamicCommand::toToken(std::unique_ptr<GenericWriter>& writer) const {
    // 9.9 and 10.3 get no module index, 10.4 and 11.0 do. Before a client connect succeeds the
    // pair is 0 and 0, so the index is left out then too.
    if (serverproto_major > 10 || (serverproto_major == 10 && serverproto_minor > 3))
        writer->writeString(T_ModuleIndex, moduleIndex);
    if (statement) statement->toToken(writer);
}

std::string DynamicCommand::toSql() const {
    std::string sql = statement ? statement->toSql() : std::string();
    return sql.empty() ? sql : "WHERE " + sql;
}

std::string DynamicCommand::toBoundSql(SqlParameters& parameters) const {
    std::string sql = statement ? statement->toBoundSql(parameters) : std::string();
    return sql.empty() ? sql : "WHERE " + sql;
}

Statement* DynamicCommand::getStatement(std::unique_ptr<GenericReader>& reader) { return getStatement(reader, 1); }

Statement* DynamicCommand::getStatement(std::unique_ptr<GenericReader>& reader, int depth) {
    // Each level recurses here and nests one more parenthesis in the SQL.
    if (depth > kMaxStatementDepth) notValidStatement();
    for (const BinaryTag& b : kBinaryTags) {
        if (!reader->is(b.tag)) continue;
        std::unique_ptr<GenericReader::Helper> scope = reader->expectToken(b.tag);
        // Separate statements fix the reading order, left before right as in the tokens; as
        // arguments of one call their order would be open. If reading the right operand throws,
        // the left one is freed.
        std::unique_ptr<Statement> left(getStatement(reader, depth + 1));
        std::unique_ptr<Statement> right(getStatement(reader, depth + 1));
        std::unique_ptr<Statement> node(b.make(left.release(), right.release()));
        // node still owns the whole tree here, so a throw from the end check frees it.
        scope.reset();  // checks the end token
        return node.release();
    }
    std::unique_ptr<Statement> node;
    if (reader->is(T_Not)) {
        std::unique_ptr<GenericReader::Helper> scope = reader->expectToken(T_Not);
        std::unique_ptr<Statement> operand(getStatement(reader, depth + 1));
        node.reset(new Not(operand.release()));
    } else if (reader->is(T_Expression)) {
        std::unique_ptr<GenericReader::Helper> scope = reader->expectToken(T_Expression);
        node.reset(new Expression(reader->readString()));
    } else if (reader->is(T_Field)) {
        std::unique_ptr<GenericReader::Helper> scope = reader->expectToken(T_Field);
        // The schema's own spelling goes into the SQL, never the client's bytes.
        const std::string column = schemaColumnName(reader->readString());
        if (column.empty()) notValidStatement();
        node.reset(new Field(column));
    } else {
        notValidStatement();
    }
    return node.release();
}

}  // namespace relationaldb
