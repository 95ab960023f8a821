#pragma once
// A libpq connection of orvex-hosted: parameterised statements (every value travels as a
// parameter, never inside the SQL text) and their results as texts. One thread: the
// program's loop owns the connection.
#include <libpq-fe.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::hosted {

// A failed statement as the server reported it.
struct PgError {
  std::string sqlstate;  // "23505", "42501", ...; empty for a lost connection
  std::string message;
  std::string detail;
  std::string constraint;
};

// The rows of a statement, each value a text or null.
struct PgRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
  long affected = 0;  // rows changed by INSERT/UPDATE/DELETE

  // The first row's first value, when there is one and it is not null.
  std::optional<std::string> scalar() const;
};

using Param = std::optional<std::string>;  // null when empty

class PgConnection {
 public:
  // Connects with a libpq connection string (password from PGPASSFILE).
  static std::expected<PgConnection, std::string> open(const std::string& conninfo);

  // One statement with $1..$n parameters (typed by the server from their use).
  std::expected<PgRows, PgError> exec(std::string_view sql, const std::vector<Param>& params = {});
  // Statements without parameters (BEGIN; SET LOCAL ROLE ...).
  std::expected<void, PgError> run(std::string_view sql);

  // After a lost connection: reconnects once. True when the connection is usable.
  bool ensure();

 private:
  struct Finish {
    void operator()(PGconn* c) const { if (c) PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
};

// A transaction that rolls back unless committed. `as_role` is "anon" or "authenticated";
// `user_id` the caller (empty for none). Both are set for this transaction only.
class PgTransaction {
 public:
  static std::expected<PgTransaction, PgError> begin(PgConnection& db);
  std::expected<void, PgError> act_as(std::string_view role, const std::string& user_id);
  std::expected<void, PgError> commit();
  PgConnection& db() { return *db_; }
  ~PgTransaction();
  PgTransaction(PgTransaction&& other) noexcept : db_(other.db_), open_(other.open_) { other.open_ = false; }
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;
  PgTransaction& operator=(PgTransaction&&) = delete;

 private:
  explicit PgTransaction(PgConnection& db) : db_(&db), open_(true) {}
  PgConnection* db_;
  bool open_;
};

}  // namespace orvex::hosted
