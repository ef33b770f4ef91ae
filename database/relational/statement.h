// Filter statement trees: a boolean expression over the store's columns that
// a client sends inside a filter command. Every node owns its operands and
// never changes after construction; deleting the root frees the tree. A
// Field holds only a column name of the store's schema, taken from the
// schema's own constants. Values render as quoted literals (toSql, the
// client's form) or as numbered parameters (toBoundSql, what the server runs).
#pragma once

#include <memory>
#include <string>

#include "database/relational/query.h"

class GenericWriter;

namespace relationaldb {

// The tags of the statement elements.
inline constexpr char T_And[] = "And";
inline constexpr char T_Or[] = "Or";
inline constexpr char T_Not[] = "Not";
inline constexpr char T_Like[] = "Like";
inline constexpr char T_Equal[] = "Equal";
inline constexpr char T_NotEqual[] = "NEQ";
inline constexpr char T_GreaterThanEqual[] = "GTE";
inline constexpr char T_LessThanEqual[] = "LTE";
inline constexpr char T_GreaterThan[] = "GT";
inline constexpr char T_LessThan[] = "LT";
inline constexpr char T_Expression[] = "Expression";
inline constexpr char T_Field[] = "Field";

// Their SQL operators.
inline constexpr char SQL_And[] = "AND";
inline constexpr char SQL_Or[] = "OR";
inline constexpr char SQL_Not[] = "NOT";
inline constexpr char SQL_Like[] = "LIKE";
inline constexpr char SQL_Equal[] = "=";
inline constexpr char SQL_NotEqual[] = "<>";
inline constexpr char SQL_GreaterThanEqual[] = ">=";
inline constexpr char SQL_LessThanEqual[] = "<=";
inline constexpr char SQL_GreaterThan[] = ">";
inline constexpr char SQL_LessThan[] = "<";

class Statement {
public:
    Statement(std::string sqlText, std::string tokenText);
    explicit Statement(int value);
    virtual ~Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    virtual std::string toSql() const { return sqlText; }
    virtual std::string toBoundSql(SqlParameters& parameters) const { return sqlText; }
    virtual void toToken(std::unique_ptr<GenericWriter>& writer) const = 0;

protected:
    std::string sqlText;
    std::string tokenText;
};

class UnaryStatement : public Statement {
public:
    // Takes the operand over.
    UnaryStatement(std::string sqlText, std::string tokenText, Statement* operand);
    std::string toSql() const override;
    std::string toBoundSql(SqlParameters& parameters) const override;
    void toToken(std::unique_ptr<GenericWriter>& writer) const override;

private:
    std::unique_ptr<Statement> operand;
};

class BinaryStatement : public Statement {
public:
    // Takes both operands over; the right one is freed first.
    BinaryStatement(std::string sqlText, std::string tokenText, Statement* left, Statement* right);
    std::string toSql() const override;
    std::string toBoundSql(SqlParameters& parameters) const override;
    void toToken(std::unique_ptr<GenericWriter>& writer) const override;

private:
    std::unique_ptr<Statement> left;
    std::unique_ptr<Statement> right;
};

// A literal value.
class Expression : public Statement {
public:
    explicit Expression(const std::string& value);
    explicit Expression(int value);
    std::string toSql() const override;
    std::string toBoundSql(SqlParameters& parameters) const override;
    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
};

// A column, bare or after its table's name and a dot. The reader makes one
// only from the schema's own spelling of a column (schemaColumnName).
class Field : public Statement {
public:
    explicit Field(const std::string& name);
    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
};

// Each operator is a class of its own that fixes both texts.
template <const char* Sql, const char* Tag> class BinaryOperator : public BinaryStatement {
public:
    BinaryOperator(Statement* left, Statement* right) : BinaryStatement(Sql, Tag, left, right) {}
};
using And = BinaryOperator<SQL_And, T_And>;
using Or = BinaryOperator<SQL_Or, T_Or>;
using Like = BinaryOperator<SQL_Like, T_Like>;
using Equal = BinaryOperator<SQL_Equal, T_Equal>;
using NotEqual = BinaryOperator<SQL_NotEqual, T_NotEqual>;
using GreaterThanEqual = BinaryOperator<SQL_GreaterThanEqual, T_GreaterThanEqual>;
using LessThanEqual = BinaryOperator<SQL_LessThanEqual, T_LessThanEqual>;
using GreaterThan = BinaryOperator<SQL_GreaterThan, T_GreaterThan>;
using LessThan = BinaryOperator<SQL_LessThan, T_LessThan>;

class Not : public UnaryStatement {
public:
    explicit Not(Statement* operand) : UnaryStatement(SQL_Not, T_Not, operand) {}
};

}  // namespace relationaldb
