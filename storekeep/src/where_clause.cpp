// Parser and SQL rendering of the where-clause language (see where_clause.h).
#include "storekeep/where_clause.h"

#include "record_tables.h"

namespace qlm {
namespace utils {
namespace db {

namespace {
// Turns the JSON text of a filter, such as
// {"relation":"AND","predicates":[["createTime","GT","5"]]}, into a WhereClause and then into SQL.
// parseWhereClause checks the outer shape and hands each predicate to parsePredicate, which checks
// its operator and value. appendWhere later tests the field names against the caller's allowed set
// and writes the condition with "?" marks, passing the values out separately. inValues is shared
// by both stages, so the limit checked in parsing counts the same items that are bound.
const char* const kWherePrefix = "InvalidWhereClause: ";
const char* const kPredicatePrefix = "InvalidPredicate: ";

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// The items of an IN value: cut at ",", blanks around each item dropped.
std::vector<std::string> inValues(const std::string& value) {
  // Empty items stay in the list: "A1, ,B2" gives "A1", "" and "B2", and "A1," gives "A1" and "".
  // The result therefore holds at least one item.
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t comma = value.find(',', start);
    std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    items.push_back(first == std::string::npos ? std::string() : item.substr(first, last - first + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}
}  // namespace

// The prefixes stack through the base class: a bad operator reads "InvalidWhereClause:
// InvalidPredicate: Invalid op XX".
InvalidWhereClause::InvalidWhereClause(const std::string& message) : std::runtime_error(kWherePrefix + message) {}
InvalidWhereClause::~InvalidWhereClause() = default;
const char* InvalidWhereClause::what() const noexcept { return std::runtime_error::what(); }

InvalidPredicate::InvalidPredicate(const std::string& message) : InvalidWhereClause(kPredicatePrefix + message) {}
InvalidPredicate::~InvalidPredicate() = default;

// Matches upper-case words only and leaves the output untouched when it returns false.
bool parseRelation(const std::string& word, Relation& relation) {
  if (word == "AND") {
    relation = Relation::AND;
  } else if (word == "OR") {
    relation = Relation::OR;
  } else {
    return false;
  }
  return true;
}

bool parsePredicateOp(const std::string& word, PredicateOp& op) {
  static const std::pair<const char*, PredicateOp> words[] = {
      {"EQ", PredicateOp::EQ}, {"LIKE", PredicateOp::LIKE}, {"GT", PredicateOp::GT},
      {"LT", PredicateOp::LT}, {"NE", PredicateOp::NE},     {"IN", PredicateOp::IN}};
  for (const auto& w : words) {
    if (word == w.first) {
      op = w.second;
      return true;
    }
  }
  return false;
}

std::string predicateOpToSql(PredicateOp op) {
  switch (op) {
    case PredicateOp::EQ: return "==";
    case PredicateOp::LIKE: return "LIKE";
    case PredicateOp::GT: return ">";
    case PredicateOp::LT: return "<";
    case PredicateOp::NE: return "!=";
    case PredicateOp::IN: return "IN";
  }
  // Reached only by a value outside the enumerators.
  return "WRONG_OP";
}

std::string toSnakeCase(const std::string& name) {
  if (name.empty()) return std::string();
  std::string out(1, name[0]);
  for (size_t i = 1; i < name.size(); ++i) {
    // Looks at the original name, which is why lower-casing waits for a second pass. Only a
    // lower-case letter before a capital makes a break: "createTime" becomes "create_time",
    // "orderID" becomes "order_id", and "HTTPCode" becomes "httpcode".
    if (isUpper(name[i]) && isLower(name[i - 1])) out += '_';
    out += name[i];
  }
  for (char& c : out) {
    if (isUpper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Predicate parsePredicate(const nlohmann::json& json) {
  if (!json.is_array()) throw InvalidPredicate("Input json is not array");
  if (json.size() != 3) throw InvalidPredicate("Input json array size is not 3");
  Predicate p;
  p.field = toSnakeCase(json[0].get<std::string>());
  if (p.field.empty()) throw InvalidPredicate("'field' is empty");
  const std::string op = json[1].get<std::string>();
  if (!parsePredicateOp(op, p.op)) throw InvalidPredicate("Invalid op " + op);
  p.value = json[2].get<std::string>();
  if (p.value.empty()) throw InvalidPredicate("Invalid value " + p.value);
  // Blank items count towards the limit too, since each takes a parameter of its own.
  if (p.op == PredicateOp::IN && inValues(p.value).size() > kMaxInValues) {
    throw InvalidPredicate("Too many values for IN, at most " + std::to_string(kMaxInValues));
  }
  return p;
}

WhereClause parseWhereClause(const std::string& text) {
  WhereClause clause;
  // No text means no filter: the clause has no predicates and appendWhere adds nothing for it.
  if (text.empty()) return clause;
  // With exceptions switched off, a syntax error comes back as a discarded value, tested on the
  // next line.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) throw InvalidWhereClause("Invalid JSON.");
  if (!json.is_object() || !json.contains("relation")) throw InvalidWhereClause("No 'relation'.");
  if (!json.contains("predicates")) throw InvalidWhereClause("No 'predicates'.");
  // On a const object, operator[] requires the key to exist, so the contains checks must come
  // first.
  const nlohmann::json& relation = json["relation"];
  const nlohmann::json& predicates = json["predicates"];
  if (!relation.is_string()) throw InvalidWhereClause("Invalid 'relation', not string.");
  if (!predicates.is_array()) throw InvalidWhereClause("Invalid 'predicates', not array.");
  const std::string word = relation.get<std::string>();
  if (!parseRelation(word, clause.relation)) throw InvalidWhereClause("Invalid 'relation' : '" + word + "'.");
  for (const auto& p : predicates) clause.predicates.push_back(parsePredicate(p));
  return clause;
}

// Appends to the caller's text without a leading blank, so that text must already end in one. The
// conditions are not put in parentheses: after an OR clause, a further AND would bind to the last
// predicate alone.
void appendWhere(const WhereClause& clause, std::string& sql, std::vector<std::string>& values,
                 const std::string& table, const std::unordered_set<std::string>& allowed) {
  // All fields are checked before anything is written, so a refused field leaves sql and values as
  // they were.
  for (const auto& p : clause.predicates) {
    if (!allowed.count(p.field)) throw std::runtime_error("InvalidField: " + table + "." + p.field);
  }
  if (clause.predicates.empty()) return;
  sql += "WHERE ";
  const std::string relation = clause.relation == Relation::OR ? "OR " : "AND ";
  for (size_t i = 0; i < clause.predicates.size(); ++i) {
    const Predicate& p = clause.predicates[i];
    if (i) sql += relation;
    sql += quoteName(table) + "." + quoteName(p.field) + " " + predicateOpToSql(p.op) + " ";
    if (p.op == PredicateOp::IN) {
      const std::vector<std::string> items = inValues(p.value);
      sql += "(";
      for (size_t k = 0; k < items.size(); ++k) {
        sql += k ? ", ?" : "?";
        // Values are added in the order of their "?" marks; "A1,B2" writes (?, ?) and adds two
        // values.
        values.push_back(items[k]);
      }
      sql += ") ";
    } else {
      sql += "? ";
      values.push_back(p.value);
    }
  }
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
