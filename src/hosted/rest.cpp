/*
 * Translates a table request (query pairs and a JSON body) into one SQL statement and its
 * parameters; the planners run nothing themselves. The catalogue is read from the database first,
 * and names from the request are checked against it before they enter the SQL text, while filter
 * values and bodies travel as parameters. A read is parsed into a tree of columns and embeds, from
 * which nested JSON subqueries are built. Writes share one wrapper that returns the changed rows
 * and their number. Errors come back as values with an HTTP status and a code.
 */
#include "hosted/rest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <set>

#include "framework/local_files.hpp"

namespace orvex::hosted {

namespace {

constexpr std::size_t kMaxFilters = 2;
// "a(b(id))" is the deepest form accepted; "a(b(c(id)))" would open a third level and is refused.
constexpr int kMaxEmbedDepth = 2;
constexpr long kMaxLimit = 10000;
// Names (columns and embeds, at every depth) one select may list.
constexpr std::size_t kMaxSelectNames = 100;
// jsonb_build_object takes at most 100 arguments: an object is built from groups of 50 pairs.
constexpr std::size_t kPairsPerCall = 50;

// The gate for names placed into SQL text: letters, digits and underscores, no leading digit, at
// most PostgreSQL's 63 bytes. No quote can pass, which is why ident() and the quoted JSON keys do
// without escaping.
bool is_name(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto head = s.front();
  if (!(std::isalpha(static_cast<unsigned char>(head)) || head == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// A catalogue name written as an SQL identifier (names have passed is_name and the catalogue).
std::string ident(std::string_view name) { return fmt::format("\"{}\"", name); }

RestError parse_error(std::string_view what) {
  return RestError{400, "PGRST100", fmt::format("failed to parse {}", what), ""};
}
RestError no_column(const std::string& table, std::string_view column) {
  return RestError{400, "42703", fmt::format("column {}.{} does not exist", table, column), ""};
}

// ---- select ------------------------------------------------------------------------------

struct SelectNode {
  // With a star the whole row is selected, and `columns` is then only checked for existence by
  // row_object().
  bool star = false;
  std::vector<std::string> columns;
  struct Embed {
    // `key` is the name in the answer's JSON, the alias or else the table; `hint` is a foreign
    // key's name, empty when none was given.
    std::string key, table, hint;
    std::shared_ptr<const SelectNode> node;
  };
  std::vector<Embed> embeds;
};

// A recursive descent over items parted by commas: "*", a column, or alias:table!hint(list) with
// alias and hint optional. "id,writer:users(name)" gives the column id and an embed of users under
// the key writer. Spaces are not skipped, so "id, name" is refused. The parser keeps a view, so
// the text must outlive it, and its position is not reset, so one parser serves one parse; the
// finished node owns its strings.
class SelectParser {
 public:
  explicit SelectParser(std::string_view text) : s_(text) {}

  std::expected<SelectNode, RestError> parse() {
    auto node = list(0);
    if (!node) return node;
    // list() stops at the first character it cannot use, so "id)" parses as id with ")" left over,
    // which is refused here.
    if (pos_ != s_.size()) return std::unexpected(parse_error("select parameter"));
    return node;
  }

 private:
  // May return an empty view without moving; callers check the result with is_name().
  std::string_view name() {
    auto start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::expected<SelectNode, RestError> list(int depth) {
    SelectNode node;
    do {
      // Counted across all depths, since names_ belongs to the parser and not to one list:
      // "a,b(c,d)" counts four. This bounds the size of the generated SQL.
      if (++names_ > kMaxSelectNames)
        return std::unexpected(parse_error(fmt::format("select parameter (more than {} names)", kMaxSelectNames)));
      if (eat('*')) {
        node.star = true;
        // In a do-while, `continue` goes to the condition, so the comma after the star is still
        // eaten.
        continue;
      }
      auto first = name();
      if (!is_name(first)) return std::unexpected(parse_error("select parameter"));
      std::string_view alias, table = first, hint;
      // The first name turns out to be an alias only once the colon is seen; the table follows it.
      if (eat(':')) {
        alias = first;
        table = name();
        if (!is_name(table)) return std::unexpected(parse_error("select parameter"));
      }
      if (eat('!')) {
        hint = name();
        if (!is_name(hint)) return std::unexpected(parse_error("select parameter"));
      }
      if (eat('(')) {
        if (depth + 1 > kMaxEmbedDepth) return std::unexpected(parse_error("select parameter (embeds nest too deep)"));
        auto inner = list(depth + 1);
        if (!inner) return inner;
        if (!eat(')')) return std::unexpected(parse_error("select parameter"));
        node.embeds.push_back({std::string(alias.empty() ? table : alias), std::string(table), std::string(hint),
                               std::make_shared<const SelectNode>(std::move(*inner))});
      } else {
        // An alias or a hint has a meaning only for an embed, so "a:b" without parentheses is
        // refused.
        if (!alias.empty() || !hint.empty()) return std::unexpected(parse_error("select parameter"));
        node.columns.emplace_back(first);
      }
    } while (eat(','));
    return node;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t names_ = 0;
};

// The foreign key joining `from` to `to` (named by `hint` when given) and whether `to`
// is the parent (one row) or the child (a list).
struct Join {
  // Points into the catalogue's own list, so the catalogue must stay unchanged while a Join is in
  // use.
  const ForeignKey* key;
  bool to_one;
};

std::expected<Join, RestError> find_join(const Catalogue& cat, const std::string& from, const std::string& to,
                                         const std::string& hint) {
  // Exactly one key must fit. If posts had two keys to users, both would be found and the answer
  // would be PGRST201 until a hint names one; none found gives PGRST200. For a table that refers
  // to itself the first test matches, so the embed is the parent row and not the list of children.
  std::vector<Join> found;
  for (const auto& k : cat.keys) {
    if (!hint.empty() && k.name != hint) continue;
    if (k.child == from && k.parent == to) found.push_back({&k, true});
    else if (k.child == to && k.parent == from) found.push_back({&k, false});
  }
  if (found.size() == 1) return found.front();
  return std::unexpected(RestError{
      400, found.empty() ? "PGRST200" : "PGRST201",
      fmt::format("Could not find {} relationship between '{}' and '{}' in the schema cache",
                  found.empty() ? "a" : "a single", from, to),
      ""});
}

// The JSON object of one row of `table` (alias `t`) as `node` selects it.
std::expected<std::string, RestError> row_object(const Catalogue& cat, const std::string& table, const SelectNode& node,
                                                 int depth) {
  // The alias follows the depth: t0 for the outer table, t1 for its embeds, t2 for theirs. Two
  // embeds side by side can both be t1, as each lives in its own subquery.
  const std::string t = fmt::format("t{}", depth);
  std::string object;
  // A select made of embeds alone also takes this branch, so it answers the whole row with the
  // embeds added.
  if (node.star || node.columns.empty()) {
    object = fmt::format("to_jsonb({})", t);
  } else {
    std::vector<std::string> pairs, groups;
    std::set<std::string_view> seen;
    for (const auto& c : node.columns) {
      if (!cat.has_column(table, c)) return std::unexpected(no_column(table, c));
      // A column listed twice is written once; the set holds views into node.columns, which stays
      // unchanged here.
      if (seen.insert(c).second) pairs.push_back(fmt::format("'{}', {}.{}", c, t, ident(c)));
    }
    // 70 columns become one call with 50 pairs and one with 20, joined by "||" into a single
    // object.
    for (std::size_t i = 0; i < pairs.size(); i += kPairsPerCall) {
      const auto end = pairs.begin() + static_cast<std::ptrdiff_t>(std::min(pairs.size(), i + kPairsPerCall));
      groups.push_back(fmt::format("jsonb_build_object({})",
                                   fmt::join(pairs.begin() + static_cast<std::ptrdiff_t>(i), end, ", ")));
    }
    object = fmt::format("{}", fmt::join(groups, " || "));
  }
  if (node.star && !node.columns.empty()) {
    for (const auto& c : node.columns)
      if (!cat.has_column(table, c)) return std::unexpected(no_column(table, c));
  }
  for (const auto& e : node.embeds) {
    // An unknown table is reported as a missing relationship. Taking error() without a test relies
    // on Catalogue::read() keeping only keys between known tables, so find_join() finds none here.
    if (!cat.tables.contains(e.table)) return std::unexpected(find_join(cat, table, e.table, e.hint).error());
    auto join = find_join(cat, table, e.table, e.hint);
    if (!join) return std::unexpected(join.error());
    auto inner = row_object(cat, e.table, *e.node, depth + 1);
    if (!inner) return inner;
    const std::string u = fmt::format("t{}", depth + 1);
    std::string value;
    // The parent is a scalar subquery, which gives null when the child's column is null or no
    // parent row can be seen.
    if (join->to_one) {
      value = fmt::format("(SELECT {} FROM public.{} {} WHERE {}.{} = {}.{})", *inner, ident(e.table), u, u,
                          ident(join->key->parent_column), t, ident(join->key->child_column));
    } else {
      // jsonb_agg() over no rows is null, so coalesce turns it into an empty list. Children are
      // ordered by created_at where their table has that column; otherwise their order is left
      // open.
      const bool dated = cat.has_column(e.table, "created_at");
      value = fmt::format("coalesce((SELECT jsonb_agg({}{}) FROM public.{} {} WHERE {}.{} = {}.{}), '[]'::jsonb)",
                          *inner, dated ? fmt::format(" ORDER BY {}.\"created_at\"", u) : "", ident(e.table), u, u,
                          ident(join->key->child_column), t, ident(join->key->parent_column));
    }
    // In a jsonb "||" the right side wins, so an embed whose key equals a column's name replaces
    // that column in the answer.
    object = fmt::format("{} || jsonb_build_object('{}', {})", object, e.key, value);
  }
  return object;
}

// ---- filters, order, limit -----------------------------------------------------------------

struct Filters {
  std::vector<std::string> conditions;  // over alias t0, parameters from `first_param`
  std::vector<Param> values;
};

std::expected<Filters, RestError> filters_of(const Catalogue& cat, const std::string& table,
                                             const std::vector<std::pair<std::string, std::string>>& pairs,
                                             std::size_t first_param) {
  Filters f;
  // Numbers the placeholders from `first_param`, so conditions and values stay in step. With
  // first_param 2, "id=eq.5&owner=eq.7" gives t0."id" = $2 and t0."owner" = $3 with the values 5
  // and 7.
  if (pairs.size() > kMaxFilters) return std::unexpected(parse_error("filters (at most two)"));
  for (const auto& [column, value] : pairs) {
    if (!is_name(column) || !cat.has_column(table, column)) return std::unexpected(no_column(table, column));
    if (!value.starts_with("eq.")) return std::unexpected(parse_error(fmt::format("filter {}", column)));
    f.conditions.push_back(fmt::format("t0.{} = ${}", ident(column), first_param + f.values.size()));
    // Cuts off the three characters of "eq."; a bare "eq." compares with the empty text.
    f.values.emplace_back(value.substr(3));
  }
  return f;
}

struct Split {
  std::optional<std::string> select, order, limit;
  std::vector<std::pair<std::string, std::string>> filters;
};

// Sorts the pairs into the three reserved words, each allowed once, and filters, which is where
// every other key lands. A misspelt word is therefore taken for a column and refused later by
// filters_of().
std::expected<Split, RestError> split(const QueryPairs& query) {
  Split s;
  for (const auto& [k, v] : query) {
    auto take = [&](std::optional<std::string>& slot) -> bool {
      if (slot) return false;
      slot = v;
      return true;
    };
    bool ok = true;
    if (k == "select") ok = take(s.select);
    else if (k == "order") ok = take(s.order);
    else if (k == "limit") ok = take(s.limit);
    else s.filters.emplace_back(k, v);
    if (!ok) return std::unexpected(parse_error(fmt::format("{} (given twice)", k)));
  }
  return s;
}

std::string where_clause(const Filters& f) {
  return f.conditions.empty() ? "" : fmt::format(" WHERE {}", fmt::join(f.conditions, " AND "));
}

// The statement answering the written rows as JSON and their number.
std::string written(std::string_view write) {
  // The write passed in must alias its table as t0, as RETURNING refers to it. The answer is one
  // row even when nothing was written: "[]" and 0.
  return fmt::format("WITH w AS ({} RETURNING t0.*) SELECT coalesce(json_agg(w), '[]')::text, count(*) FROM w", write);
}

// The known columns named by the body's object(s); an unknown one is refused.
std::expected<std::vector<std::string>, RestError> body_columns(const Catalogue& cat, const std::string& table,
                                                                const nlohmann::json& rows) {
  // Collects the union of the keys over all rows: [{"a":1},{"b":2}] gives a and b. The set also
  // makes the order alphabetical and drops repeats.
  std::set<std::string> names;
  for (const auto& row : rows) {
    if (!row.is_object()) return std::unexpected(RestError{400, "PGRST102", "All object keys must match", ""});
    for (const auto& item : row.items()) {
      if (!is_name(item.key()) || !cat.has_column(table, item.key())) return std::unexpected(no_column(table, item.key()));
      names.insert(item.key());
    }
  }
  if (names.empty()) return std::unexpected(RestError{400, "PGRST102", "Empty or invalid json", ""});
  return std::vector<std::string>(names.begin(), names.end());
}

bool only_filters(const Split& s) { return !s.select && !s.order && !s.limit; }

}  // namespace

bool Catalogue::has_column(const std::string& table, std::string_view column) const {
  auto it = tables.find(table);
  return it != tables.end() && std::find(it->second.begin(), it->second.end(), column) != it->second.end();
}

// Fills the tables before the keys, because a key is kept only if both of its tables are already
// known.
std::expected<Catalogue, PgError> Catalogue::read(PgConnection& db) {
  Catalogue cat;
  // Takes ordinary tables of the public schema; the attnum test leaves out system columns, and
  // dropped columns stay in pg_attribute and need their own test.
  auto columns = db.exec(
      "SELECT c.relname, a.attname FROM pg_catalog.pg_attribute a "
      "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = 'public' AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped "
      "ORDER BY c.relname, a.attnum");
  if (!columns) return std::unexpected(columns.error());
  for (const auto& row : columns->rows) {
    // A table or column whose name fails is_name() is left out, so requests cannot address it.
    if (is_name(*row[0]) && is_name(*row[1])) cat.tables[*row[0]].push_back(*row[1]);
  }
  // Only keys over a single column are read, since a Join compares one column on each side;
  // PostgreSQL arrays start at 1.
  auto keys = db.exec(
      "SELECT con.conname, ch.relname, ca.attname, pa.relname, pc.attname FROM pg_catalog.pg_constraint con "
      "JOIN pg_catalog.pg_class ch ON ch.oid = con.conrelid JOIN pg_catalog.pg_class pa ON pa.oid = con.confrelid "
      "JOIN pg_catalog.pg_namespace cn ON cn.oid = ch.relnamespace JOIN pg_catalog.pg_namespace pn ON pn.oid = pa.relnamespace "
      "JOIN pg_catalog.pg_attribute ca ON ca.attrelid = con.conrelid AND ca.attnum = con.conkey[1] "
      "JOIN pg_catalog.pg_attribute pc ON pc.attrelid = con.confrelid AND pc.attnum = con.confkey[1] "
      "WHERE con.contype = 'f' AND cardinality(con.conkey) = 1 AND cn.nspname = 'public' AND pn.nspname = 'public' "
      "ORDER BY con.conname");
  if (!keys) return std::unexpected(keys.error());
  for (const auto& row : keys->rows) {
    ForeignKey k{*row[0], *row[1], *row[2], *row[3], *row[4]};
    if (cat.tables.contains(k.child) && cat.tables.contains(k.parent) && is_name(k.name)) cat.keys.push_back(k);
  }
  return cat;
}

// Splits on "&" and "=" before decoding, so an encoded %26 or %3D stays part of its value. Empty
// parts are skipped, a part without "=" has an empty value, and one malformed escape makes the
// whole query nullopt.
std::optional<QueryPairs> parse_query(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key(part.substr(0, eq)), value(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    // Must come before percent_decode(): a literal plus arrives as %2B and would otherwise be
    // turned into a space too.
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    auto k = framework::percent_decode(key);
    auto v = framework::percent_decode(value);
    if (!k || !v) return std::nullopt;
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return pairs;
}

// Builds a read as an inner SELECT with one JSON object per row and an outer one that gathers them
// into a single text. Without a select parameter the whole row is answered.
std::expected<Statement, RestError> plan_read(const Catalogue& cat, const std::string& table, const QueryPairs& query) {
  auto s = split(query);
  if (!s) return std::unexpected(s.error());
  SelectNode node;
  node.star = true;
  if (s->select) {
    auto parsed = SelectParser(*s->select).parse();
    if (!parsed) return std::unexpected(parsed.error());
    node = std::move(*parsed);
  }
  auto object = row_object(cat, table, node, 0);
  if (!object) return std::unexpected(object.error());
  auto f = filters_of(cat, table, s->filters, 1);
  if (!f) return std::unexpected(f.error());

  std::string order;
  if (s->order) {
    std::string_view o = *s->order;
    // "name.desc" splits at the dot; a bare "name" sorts ascending.
    auto dot = o.find('.');
    auto column = o.substr(0, dot);
    auto direction = dot == std::string_view::npos ? std::string_view("asc") : o.substr(dot + 1);
    if (!is_name(column) || !cat.has_column(table, column)) return std::unexpected(no_column(table, column));
    if (direction != "asc" && direction != "desc") return std::unexpected(parse_error("order parameter"));
    order = fmt::format(" ORDER BY t0.{} {}", ident(column), direction == "asc" ? "ASC" : "DESC");
  }
  std::string limit;
  if (s->limit) {
    long n = -1;
    const auto& text = *s->limit;
    // from_chars() skips no spaces and takes no plus sign, and it reports overflow in ec.
    // Comparing `end` with the text's end refuses "10x", which would otherwise count as 10.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || n < 0 || n > kMaxLimit)
      return std::unexpected(parse_error("limit parameter"));
    limit = fmt::format(" LIMIT {}", n);
  }
  Statement st;
  // Order and limit belong to the inner query: the outer one aggregates to a single row, so a
  // limit there would cut nothing.
  st.sql = fmt::format("SELECT coalesce(json_agg(r.j), '[]')::text FROM (SELECT {} AS j FROM public.{} t0{}{}{}) r",
                       *object, ident(table), where_clause(*f), order, limit);
  st.params = std::move(f->values);
  return st;
}

std::expected<Statement, RestError> plan_insert(const Catalogue& cat, const std::string& table, const QueryPairs& query,
                                                const nlohmann::json& body) {
  if (!query.empty()) return std::unexpected(parse_error("query (an insert takes no parameters)"));
  // A single object is wrapped into a list, so one and many rows share the same statement.
  const nlohmann::json rows = body.is_array() ? body : nlohmann::json::array({body});
  if (rows.empty()) return std::unexpected(RestError{400, "PGRST102", "Empty or invalid json", ""});
  auto columns = body_columns(cat, table, rows);
  if (!columns) return std::unexpected(columns.error());
  std::vector<std::string> quoted;
  for (const auto& c : *columns) quoted.push_back(ident(c));
  Statement st;
  // The rows travel as one JSON parameter and PostgreSQL converts each field to its column's type.
  // A column that one row names and another omits is null in the latter, not its default, because
  // the column list is common to all rows.
  st.sql = written(fmt::format("INSERT INTO public.{0} AS t0 ({1}) SELECT {1} FROM json_populate_recordset(null::public.{0}, $1::json)",
                               ident(table), fmt::join(quoted, ", ")));
  st.params.emplace_back(rows.dump());
  return st;
}

std::expected<Statement, RestError> plan_update(const Catalogue& cat, const std::string& table, const QueryPairs& query,
                                                const nlohmann::json& body) {
  auto s = split(query);
  if (!s) return std::unexpected(s.error());
  // At least one filter is required, so a request without any cannot change the whole table.
  if (!only_filters(*s) || s->filters.empty()) return std::unexpected(parse_error("query (an update takes one or two filters)"));
  if (!body.is_object()) return std::unexpected(RestError{400, "PGRST102", "Empty or invalid json", ""});
  auto columns = body_columns(cat, table, nlohmann::json::array({body}));
  if (!columns) return std::unexpected(columns.error());
  // Starts at 2 because $1 is the body.
  auto f = filters_of(cat, table, s->filters, 2);
  if (!f) return std::unexpected(f.error());
  std::vector<std::string> sets;
  // Gives "title" = r."title" for the key title, so columns that the body does not name keep their
  // values.
  for (const auto& c : *columns) sets.push_back(fmt::format("{0} = r.{0}", ident(c)));
  Statement st;
  st.sql = written(fmt::format("UPDATE public.{} AS t0 SET {} FROM json_populate_record(null::public.{}, $1::json) AS r{}",
                               ident(table), fmt::join(sets, ", "), ident(table), where_clause(*f)));
  // The order must match the placeholders: the body first, then the filter values.
  st.params.emplace_back(body.dump());
  for (auto& v : f->values) st.params.push_back(std::move(v));
  return st;
}

std::expected<Statement, RestError> plan_delete(const Catalogue& cat, const std::string& table, const QueryPairs& query) {
  auto s = split(query);
  if (!s) return std::unexpected(s.error());
  if (!only_filters(*s) || s->filters.empty()) return std::unexpected(parse_error("query (a delete takes one or two filters)"));
  // There is no body here, so the filters start at $1 and their values are the whole parameter
  // list.
  auto f = filters_of(cat, table, s->filters, 1);
  if (!f) return std::unexpected(f.error());
  Statement st;
  st.sql = written(fmt::format("DELETE FROM public.{} AS t0{}", ident(table), where_clause(*f)));
  st.params = std::move(f->values);
  return st;
}

}  // namespace orvex::hosted
