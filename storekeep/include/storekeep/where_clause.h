// The where-clause language of the paged order queries: a JSON object
//   {"relation": "AND" | "OR",
//    "predicates": [[field, op, value], ...]}
// with op one of EQ LIKE GT LT NE IN. Field names may be written in lower
// camel case (createTime) or as the column (create_time). IN takes its list
// as comma-separated values ("RUNNING,WAITING"; blanks around items are
// dropped).
//
// The clause is rendered into SQL with every value as a bound parameter,
// and only field names from the queried table's known columns.
#pragma once

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace qlm {
namespace utils {
namespace db {

enum class Relation { AND = 0, OR = 1 };

enum class PredicateOp { EQ = 0, LIKE = 1, GT = 2, LT = 3, NE = 4, IN = 5 };

struct Predicate {
  std::string field;  // normalised by toSnakeCase, never empty
  PredicateOp op = PredicateOp::EQ;
  std::string value;  // never empty
};

struct WhereClause {
  Relation relation = Relation::AND;
  std::vector<Predicate> predicates;
};

// what(): "InvalidWhereClause: " + message.
class InvalidWhereClause : public std::runtime_error {
 public:
  explicit InvalidWhereClause(const std::string& message);
  ~InvalidWhereClause() override;
  const char* what() const noexcept override;
};

// what(): "InvalidWhereClause: InvalidPredicate: " + message.
class InvalidPredicate : public InvalidWhereClause {
 public:
  explicit InvalidPredicate(const std::string& message);
  ~InvalidPredicate() override;
};

// At most this many values in one IN list.
constexpr size_t kMaxInValues = 1000;

// Empty text: the empty clause. Throws InvalidWhereClause / InvalidPredicate,
// or the JSON library's type error for a predicate element that is not text.
WhereClause parseWhereClause(const std::string& text);
Predicate parsePredicate(const nlohmann::json& json);
bool parseRelation(const std::string& word, Relation& relation);
bool parsePredicateOp(const std::string& word, PredicateOp& op);
// "==", "LIKE", ">", "<", "!=", "IN"; "WRONG_OP" for any other value.
std::string predicateOpToSql(PredicateOp op);
// createTime -> create_time, CreateTime -> create_time, ID -> id.
std::string toSnakeCase(const std::string& name);

// Appends "WHERE ..." (nothing for no predicates) to `sql` and the values to
// bind, in order, to `values`. Throws std::runtime_error
// "InvalidField: <table>.<field>" for a field not in `allowed`.
void appendWhere(const WhereClause& clause, std::string& sql, std::vector<std::string>& values,
                 const std::string& table, const std::unordered_set<std::string>& allowed);

}  // namespace db
}  // namespace utils
}  // namespace qlm
