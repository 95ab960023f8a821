#pragma once
// The table interface's requests turned into SQL: the catalogue of tables, columns and
// foreign keys read once at start, and the planner that checks every identifier of a
// request against it. Identifiers that pass are the catalogue's own names; values go as
// parameters. Anything outside the shapes below is refused before the database sees it.
//
//   GET    select=<* | columns | [alias:]table[!fkey](...) nested two deep>, eq. filters,
//          order=<column>[.asc|.desc], limit=<n>
//   POST   a JSON object (or a list of objects) of known columns
//   PATCH  a JSON object of known columns, one or two eq. filters
//   DELETE one or two eq. filters
//
// Pure functions over an immutable catalogue; any thread.
#include <nlohmann/json.hpp>

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hosted/pg.hpp"

namespace orvex::hosted {

struct ForeignKey {
  std::string name, child, child_column, parent, parent_column;
};

struct Catalogue {
  std::map<std::string, std::vector<std::string>> tables;  // public table -> its columns
  std::vector<ForeignKey> keys;                             // single-column foreign keys among them

  bool has_column(const std::string& table, std::string_view column) const;
  static std::expected<Catalogue, PgError> read(PgConnection& db);
};

// A refusal in the table interface's error form.
struct RestError {
  int status = 400;
  std::string code;
  std::string message;
  std::string details;
};

// One statement answering a single row: the JSON list of the rows read or written as
// text, then (writes) the number of rows written.
struct Statement {
  std::string sql;
  std::vector<Param> params;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;  // decoded, in order

// Splits and percent-decodes a query string; nullopt for broken escapes.
std::optional<QueryPairs> parse_query(std::string_view query);

std::expected<Statement, RestError> plan_read(const Catalogue& cat, const std::string& table, const QueryPairs& query);
std::expected<Statement, RestError> plan_insert(const Catalogue& cat, const std::string& table, const QueryPairs& query,
                                                const nlohmann::json& body);
std::expected<Statement, RestError> plan_update(const Catalogue& cat, const std::string& table, const QueryPairs& query,
                                                const nlohmann::json& body);
std::expected<Statement, RestError> plan_delete(const Catalogue& cat, const std::string& table, const QueryPairs& query);

}  // namespace orvex::hosted
