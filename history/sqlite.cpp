#include "history/sqlite.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <sqlite3.h>

Connection::Connection(const std::string& path, int flags) {
  const int opened = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (opened != SQLITE_OK) {
    const std::string reason = db_ != nullptr ? error_text() : sqlite3_errstr(opened);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(opened, reason);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  sqlite3_close_v2(db_);
}

std::string Connection::error_text() const {
  std::string text = sqlite3_errmsg(db_);
  const int system = sqlite3_system_errno(db_);
  const int code = sqlite3_extended_errcode(db_);
  // The system's reason says more than "disk I/O error" does.
  if (system != 0 && (code & 0xFF) == SQLITE_IOERR)
    text += ": " + std::string(std::strerror(system));
  return text;
}

void Connection::fail(int code, const std::string& doing) const {
  throw SqliteError(code, doing + ": " + error_text());
}

void Connection::exec(const char* sql) {
  const int done = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (done != SQLITE_OK) fail(done, sql);
}

std::int64_t Connection::integer(const char* sql) {
  Statement statement(*this, sql);
  return statement.step() ? statement.integer(0) : 0;
}

Statement::Statement(const Connection& connection, const char* sql) : connection_(connection) {
  const int prepared = sqlite3_prepare_v3(connection.get(), sql, -1, SQLITE_PREPARE_PERSISTENT,
                                          &statement_, nullptr);
  if (prepared != SQLITE_OK)
    connection.fail(prepared, "cannot prepare \"" + std::string(sql) + "\"");
}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

void Statement::bind(int index, std::int64_t value) {
  const int bound = sqlite3_bind_int64(statement_, index, value);
  if (bound != SQLITE_OK) connection_.fail(bound, "cannot bind a value");
}

void Statement::bind(int index, const std::string& text) {
  const int bound = sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                                      SQLITE_TRANSIENT);
  if (bound != SQLITE_OK) connection_.fail(bound, "cannot bind a text");
}

void Statement::bind(int index, const unsigned char* data, std::size_t length) {
  const int bound =
      sqlite3_bind_blob(statement_, index, data, static_cast<int>(length), SQLITE_STATIC);
  if (bound != SQLITE_OK) connection_.fail(bound, "cannot bind a record");
}

bool Statement::step() {
  const int stepped = sqlite3_step(statement_);
  if (stepped == SQLITE_ROW) return true;
  if (stepped == SQLITE_DONE) return false;
  connection_.fail(stepped, "cannot run \"" + std::string(sqlite3_sql(statement_)) + "\"");
}

void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
  const auto* text = sqlite3_column_text(statement_, column);
  return text == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char*>(text),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

const unsigned char* Statement::blob(int column) const {
  return static_cast<const unsigned char*>(sqlite3_column_blob(statement_, column));
}

std::size_t Statement::bytes(int column) const {
  return static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
}

void require_regular(const std::string& path, bool may_be_missing) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT && may_be_missing) return;
    throw std::runtime_error(std::strerror(errno));
  }
  if (S_ISDIR(status.st_mode)) throw std::runtime_error("a directory, not a database file");
  if (!S_ISREG(status.st_mode)) throw std::runtime_error("not a regular file");
}
