// Statement nodes: their SQL, with literals or bound parameters, and their
// token elements.
#include "database/relational/statement.h"

#include "database/relational/command.h"
#include "database/store/generic_writer.h"

namespace relationaldb {

namespace {

// The operand brings its own blanks and parentheses: negating " (a = ?1) " gives " NOT( (a = ?1) )
// ".
std::string unarySql(const std::string& op, const std::string& operand) { return " " + op + "(" + operand + ") "; }

// The outer parentheses keep the grouping of the tree whatever the precedence of the SQL
// operators, so an OR below an AND stays together.
std::string binarySql(const std::string& left, const std::string& op, const std::string& right) {
    return " (" + left + " " + op + " " + right + ") ";
}

}  // namespace

Statement::Statement(std::string sql, std::string token) : sqlText(std::move(sql)), tokenText(std::move(token)) {}

// tokenText copies sqlText, which works because sqlText is declared first in the class and is
// therefore initialised first.
Statement::Statement(int value) : sqlText(std::to_string(value)), tokenText(sqlText) {}

// The operand must be a non-null object made with new: each rendering dereferences it, and the
// unique_ptr deletes it.
UnaryStatement::UnaryStatement(std::string sql, std::string token, Statement* operand)
    : Statement(std::move(sql), std::move(token)), operand(operand) {}

std::string UnaryStatement::toSql() const { return unarySql(sqlText, operand->toSql()); }

std::string UnaryStatement::toBoundSql(SqlParameters& parameters) const {
    return unarySql(sqlText, operand->toBoundSql(parameters));
}

void UnaryStatement::toToken(std::unique_ptr<GenericWriter>& writer) const {
    std::unique_ptr<GenericWriter::Helper> scope = writer->write(tokenText);
    operand->toToken(writer);
}

// The operands must be two different objects, since each is deleted through its own pointer.
BinaryStatement::BinaryStatement(std::string sql, std::string token, Statement* left, Statement* right)
    : Statement(std::move(sql), std::move(token)), left(left), right(right) {}

std::string BinaryStatement::toSql() const { return binarySql(left->toSql(), sqlText, right->toSql()); }

// Both sides append to the one list. Starting from an empty list, a literal on the left becomes ?1
// and one on the right ?2; a list that already holds three values would continue with ?4.
std::string BinaryStatement::toBoundSql(SqlParameters& parameters) const {
    // Numbered parameters keep their values whatever order builds the text.
    std::string l = left->toBoundSql(parameters);
    return binarySql(l, sqlText, right->toBoundSql(parameters));
}

// The operands carry no mark of their side, so left must be written before right for comparisons
// such as GTE to keep their meaning.
void BinaryStatement::toToken(std::unique_ptr<GenericWriter>& writer) const {
    std::unique_ptr<GenericWriter::Helper> scope = writer->write(tokenText);
    left->toToken(writer);
    right->toToken(writer);
}

Expression::Expression(const std::string& value) : Statement(value, value) {}

// The number is held as decimal text, so 5 is later rendered, bound and written just as the string
// "5" would be.
Expression::Expression(int value) : Statement(value) {}

std::string Expression::toSql() const { return Command::safeSql(sqlText); }

std::string Expression::toBoundSql(SqlParameters& parameters) const {
    // The value is pushed before the size is read, because parameter numbers start at 1.
    parameters.push_back(sqlText);
    return "?" + std::to_string(parameters.size());
}

void Expression::toToken(std::unique_ptr<GenericWriter>& writer) const { writer->writeString(T_Expression, sqlText); }

// Field overrides neither SQL rendering, so the name goes into the statement verbatim, without
// quoting or binding.
Field::Field(const std::string& name) : Statement(name, name) {}

void Field::toToken(std::unique_ptr<GenericWriter>& writer) const { writer->writeString(T_Field, sqlText); }

}  // namespace relationaldb
