#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// A failed SQLite call: the library's own words, with the system's reason
// where a read or write of the file failed.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One connection. Only fixed SQL texts pass through exec and Statement; every
// value is bound.
class Connection {
 public:
  // `flags` as sqlite3_open_v2 takes them. Throws SqliteError.
  Connection(const std::string& path, int flags);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db_; }
  void exec(const char* sql);
  std::int64_t integer(const char* sql);  // the first column of the first row
  // The last error as SQLite tells it, with strerror of the system call
  // behind it when there is one.
  std::string error_text() const;
  [[noreturn]] void fail(int code, const std::string& doing) const;

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(const Connection& connection, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, std::int64_t value);
  void bind(int index, const std::string& text);
  void bind(int index, const unsigned char* data, std::size_t length);
  // True for a row, false when done. Throws SqliteError.
  bool step();
  void reset();  // also clears the bindings

  std::int64_t integer(int column) const;
  bool is_null(int column) const;
  std::string text(int column) const;  // "" for NULL
  const unsigned char* blob(int column) const;
  std::size_t bytes(int column) const;

 private:
  const Connection& connection_;
  sqlite3_stmt* statement_ = nullptr;
};

// Refuses, before SQLite opens it, a path that names something other than a
// regular file (a FIFO would block the opening, a device would be written
// over); checked without opening it. A missing file passes when
// `may_be_missing`. Throws std::runtime_error with the reason.
void require_regular(const std::string& path, bool may_be_missing);
