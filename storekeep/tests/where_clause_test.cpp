// The where-clause language: every error text, the field-name
// normalisation, and the SQL it renders with its bound values.
#include <gtest/gtest.h>

#include "storekeep/where_clause.h"

using namespace qlm::utils::db;

namespace {

// Names stand here in snake_case because fields are normalised before they are looked up, so
// "createTime" matches "create_time". "priority" must stay out of the set: the refusal test uses
// it as an ordinary-looking field that is not allowed.
const std::unordered_set<std::string> kOrderFields = {
    "id",   "state",   "msg",       "complete",   "terminate_time", "create_time",         "receive_time",
    "current_block_index", "block_id_list", "type", "vehicle", "key_route", "group_name", "joinable",
    "error", "external_id", "execution_time_cost", "update_time"};

// Catches std::exception, so an error of the JSON library would also come back as text. An
// accepted clause yields a marker that equals no expected message, so the comparison fails
// readably.
std::string whatOf(const std::string& where) {
  try {
    parseWhereClause(where);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

struct Rendered {
  std::string sql;
  std::vector<std::string> values;
};

// Starts from an empty result on each call, because appendWhere adds to the string and list it is
// given. Exceptions pass through to the caller, which the refusal test depends on. The table name
// only qualifies the columns here; the allowed fields stay the same for "SimpleOrder".
Rendered render(const std::string& where, const std::string& table = "Order") {
  Rendered r;
  appendWhere(parseWhereClause(where), r.sql, r.values, table, kOrderFields);
  return r;
}

}  // namespace

TEST(WhereClause, EveryMalformedClauseHasItsErrorText) {
  // Leaves the array and the object open, so each case must close both: p + "1]}" becomes
  // {"relation":"AND","predicates":[1]}.
  const std::string p = R"({"relation":"AND","predicates":[)";
  struct Case {
    std::string where;
    std::string what;
  } cases[] = {
      {"not json", "InvalidWhereClause: Invalid JSON."},
      {R"({"relation":"AND","predicates":[]} x)", "InvalidWhereClause: Invalid JSON."},
      {"{}", "InvalidWhereClause: No 'relation'."},
      {"[[]]", "InvalidWhereClause: No 'relation'."},
      {"42", "InvalidWhereClause: No 'relation'."},
      {R"({"relation":"AND"})", "InvalidWhereClause: No 'predicates'."},
      {R"({"relation":1,"predicates":[]})", "InvalidWhereClause: Invalid 'relation', not string."},
      {R"({"relation":"AND","predicates":{}})", "InvalidWhereClause: Invalid 'predicates', not array."},
      {R"({"relation":"and","predicates":[]})", "InvalidWhereClause: Invalid 'relation' : 'and'."},
      {p + "1]}", "InvalidWhereClause: InvalidPredicate: Input json is not array"},
      {p + R"(["state","EQ"]]})", "InvalidWhereClause: InvalidPredicate: Input json array size is not 3"},
      {p + R"(["","EQ","x"]]})", "InvalidWhereClause: InvalidPredicate: 'field' is empty"},
      {p + R"(["state","eq","x"]]})", "InvalidWhereClause: InvalidPredicate: Invalid op eq"},
      {p + R"(["state","EQ",""]]})", "InvalidWhereClause: InvalidPredicate: Invalid value "},
      // The first failing predicate ends the parse.
      {p + R"(["state","EQ","x"],["state","XX","y"],["","EQ","z"]]})",
       "InvalidWhereClause: InvalidPredicate: Invalid op XX"},
  };
  for (const auto& c : cases) EXPECT_EQ(whatOf(c.where), c.what) << c.where;

  // The error classes: a predicate error is a where-clause error.
  EXPECT_THROW(parseWhereClause(p + R"(["state","eq","x"]]})"), InvalidPredicate);
  EXPECT_THROW(parseWhereClause(p + R"(["state","eq","x"]]})"), InvalidWhereClause);
  // A value that is not text is the JSON library's type error.
  EXPECT_THROW(parseWhereClause(p + R"(["state","EQ",1]]})"), nlohmann::json::type_error);
}

// An underscore goes in only where a capital follows a lower-case letter. So "createTIME" gains
// one before the T and none inside the run of capitals, and "a1B" gains none because a digit
// precedes the B.
TEST(WhereClause, ToSnakeCaseNormalisesFieldNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"createTime", "create_time"},
      {"executionTimeCost", "execution_time_cost"},
      {"CreateTime", "create_time"},
      {"create_time", "create_time"},
      {"createTIME", "create_time"},
      {"ID", "id"},
      {"a1B", "a1b"},
      {"state_posterId", "state_poster_id"},
      {"", ""},
      {"Größe", "größe"},  // bytes outside ASCII stay as they are
  };
  for (const auto& c : cases) EXPECT_EQ(toSnakeCase(c.first), c.second) << c.first;
}

TEST(WhereClause, RendersPredicatesWithBoundValues) {
  EXPECT_EQ(render("").sql, "");
  // With no predicates even the WHERE keyword is left out, so the result can be appended to a
  // statement as it is.
  EXPECT_EQ(render(R"({"relation":"OR","predicates":[]})").sql, "");

  Rendered r = render(R"({"relation":"AND","predicates":[["state","EQ","RUNNING"],["vehicle","LIKE","AGV%"]]})");
  EXPECT_EQ(r.sql, R"(WHERE "Order"."state" == ? AND "Order"."vehicle" LIKE ? )");
  EXPECT_EQ(r.values, (std::vector<std::string>{"RUNNING", "AGV%"}));

  // The quote in a'b arrives unescaped in the values, since it is bound and never becomes part of
  // the SQL text.
  r = render(R"({"relation":"OR","predicates":[["createTime","GT","5"],["createTime","LT","2"],["state","NE","a'b"]]})",
             "SimpleOrder");
  EXPECT_EQ(r.sql,
            R"(WHERE "SimpleOrder"."create_time" > ? OR "SimpleOrder"."create_time" < ? OR "SimpleOrder"."state" != ? )");
  EXPECT_EQ(r.values, (std::vector<std::string>{"5", "2", "a'b"}));

  // IN splits its value at the commas and trims the blanks around each part, giving one
  // placeholder per part: three here.
  r = render(R"({"relation":"AND","predicates":[["state","IN","RUNNING, WAITING ,x'y"]]})");
  EXPECT_EQ(r.sql, R"(WHERE "Order"."state" IN (?, ?, ?) )");
  EXPECT_EQ(r.values, (std::vector<std::string>{"RUNNING", "WAITING", "x'y"}));

  // The cast makes a value that matches no operator, to reach the fallback text.
  EXPECT_EQ(predicateOpToSql(static_cast<PredicateOp>(9)), "WRONG_OP");
}

// A column name cannot be bound like a value, so the set of allowed names is what keeps foreign
// text out of the SQL. The check sees the normalised name, which is why "OR" appears as "or" in
// the message.
TEST(WhereClause, FieldsOutsideTheTableAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(["priority","EQ","1"])", "InvalidField: Order.priority"},
      {R"(["id) --","EQ","1"])", "InvalidField: Order.id) --"},
      {R"(["state\" OR 1=1 --","EQ","1"])", "InvalidField: Order.state\" or 1=1 --"},
  };
  for (const auto& c : cases) {
    try {
      // A valid predicate comes first, so the refusal has to come from the second one. Parsing
      // gets no list of fields, so it is the rendering step that throws.
      render(std::string(R"({"relation":"AND","predicates":[["state","EQ","x"],)") + c.first + "]}");
      ADD_FAILURE() << c.first << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.second);
    }
  }
}
