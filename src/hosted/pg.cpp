/*
 * Runs SQL through libpq and turns each outcome into a value: rows or an error copied out of the
 * result, which is freed when the call returns. A transaction wraps BEGIN, a role switch and the
 * statements, and ends by commit or by its destructor's rollback. It borrows the connection, which
 * must outlive it. A lost connection is reset when the next transaction begins, not inside a
 * running one.
 */
#include "hosted/pg.hpp"

#include <cstdlib>

namespace orvex::hosted {

namespace {

struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ClearResult>;

// A null result, or one without fields, leaves the SQLSTATE empty, and the message then comes from
// the connection. libpq ends its messages with a newline, which is cut off.
PgError error_of(PGconn* conn, const PGresult* result) {
  PgError e;
  auto field = [&](int code) {
    const char* v = result ? PQresultErrorField(result, code) : nullptr;
    return std::string(v ? v : "");
  };
  e.sqlstate = field(PG_DIAG_SQLSTATE);
  e.message = field(PG_DIAG_MESSAGE_PRIMARY);
  e.detail = field(PG_DIAG_MESSAGE_DETAIL);
  e.constraint = field(PG_DIAG_CONSTRAINT_NAME);
  if (e.message.empty()) e.message = PQerrorMessage(conn);
  while (!e.message.empty() && e.message.back() == '\n') e.message.pop_back();
  return e;
}

}  // namespace

std::optional<std::string> PgRows::scalar() const {
  if (rows.empty() || rows.front().empty()) return std::nullopt;
  return rows.front().front();
}

std::expected<PgConnection, std::string> PgConnection::open(const std::string& conninfo) {
  PgConnection c;
  c.conn_.reset(PQconnectdb(conninfo.c_str()));
  if (!c.conn_ || PQstatus(c.conn_.get()) != CONNECTION_OK) {
    std::string text = c.conn_ ? PQerrorMessage(c.conn_.get()) : "out of memory";
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return std::unexpected(text);
  }
  return c;
}

bool PgConnection::ensure() {
  if (!conn_) return false;
  if (PQstatus(conn_.get()) == CONNECTION_OK) return true;
  PQreset(conn_.get());
  return PQstatus(conn_.get()) == CONNECTION_OK;
}

std::expected<PgRows, PgError> PgConnection::exec(std::string_view sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // The pointers borrow from `params`; a null pointer is how libpq is told of an SQL null.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  std::string text(sql);
  ResultPtr result(PQexecParams(conn_.get(), text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                nullptr, nullptr, 0));
  const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::unexpected(error_of(conn_.get(), result.get()));
  PgRows rows;
  const int ncols = PQnfields(result.get());
  for (int c = 0; c < ncols; ++c) rows.columns.emplace_back(PQfname(result.get(), c));
  const int nrows = PQntuples(result.get());
  rows.rows.reserve(static_cast<std::size_t>(nrows));
  for (int r = 0; r < nrows; ++r) {
    auto& row = rows.rows.emplace_back();
    for (int c = 0; c < ncols; ++c) {
      // PQgetvalue() gives an empty string for a null as well, so this test is what keeps null and
      // "" apart.
      if (PQgetisnull(result.get(), r, c)) row.emplace_back(std::nullopt);
      else row.emplace_back(std::string(PQgetvalue(result.get(), r, c), static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
    }
  }
  const char* affected = PQcmdTuples(result.get());
  // The count is an empty string for statements without one, which becomes 0.
  rows.affected = (affected && *affected) ? std::strtol(affected, nullptr, 10) : 0;
  return rows;
}

std::expected<void, PgError> PgConnection::run(std::string_view sql) {
  std::string text(sql);
  ResultPtr result(PQexec(conn_.get(), text.c_str()));
  const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return std::unexpected(error_of(conn_.get(), result.get()));
  return {};
}

std::expected<PgTransaction, PgError> PgTransaction::begin(PgConnection& db) {
  // Reconnecting has to come before BEGIN, since a reset connection has lost its transaction.
  if (!db.ensure()) return std::unexpected(PgError{"", "the database cannot be reached", "", ""});
  if (auto ok = db.run("BEGIN"); !ok) return std::unexpected(ok.error());
  return PgTransaction(db);
}

std::expected<void, PgError> PgTransaction::act_as(std::string_view role, const std::string& user_id) {
  // The role is one of two fixed names, never outside text.
  const bool known = role == "anon" || role == "authenticated";
  if (!known) return std::unexpected(PgError{"42501", "unknown role", "", ""});
  // SET takes no parameters, so the role is picked from two literals, while the user id travels as
  // $1. SET LOCAL and the `true` of set_config() both end with the transaction, so the next one
  // starts without them.
  if (auto ok = db_->run(role == "anon" ? "SET LOCAL ROLE anon" : "SET LOCAL ROLE authenticated"); !ok)
    return std::unexpected(ok.error());
  if (auto ok = db_->exec("SELECT set_config('request.user_id', $1, true)", {user_id}); !ok)
    return std::unexpected(ok.error());
  return {};
}

std::expected<void, PgError> PgTransaction::commit() {
  // Cleared before COMMIT runs, so the destructor sends no ROLLBACK even if the commit fails.
  open_ = false;
  return db_->run("COMMIT");
}

PgTransaction::~PgTransaction() {
  // A failure is dropped, as a destructor has no way to return it. A moved-from transaction has
  // open_ false, so only the new owner rolls back.
  if (open_) (void)db_->run("ROLLBACK");
}

}  // namespace orvex::hosted
