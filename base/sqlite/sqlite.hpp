// A thin layer over SQLite's C API: one connection with its prepared
// statements kept by SQL text, and a query object that binds, steps and
// reads typed columns. Not thread-safe: the store lock serialises all use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace j8::sql {

// A failure of SQLite; `code` is its primary result code.
class SqlError : public std::runtime_error {
 public:
  SqlError(int code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}
  int code() const { return code_; }
  bool busy() const;  // SQLITE_BUSY or SQLITE_LOCKED

 private:
  int code_;
};

class Db;

// One use of a cached statement: bind, step, read. Resets the statement
// when it goes away, so the next use starts clean.
class Query {
 public:
  Query(Db& db, sqlite3_stmt* stmt);
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  ~Query();

  Query& bind(int index, std::string_view text);
  Query& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Query& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Query& bind(int index, std::int64_t value);
  Query& bind(int index, const std::optional<std::string>& text);
  Query& bind(int index, const std::optional<std::int64_t>& value);
  Query& bind(int index, double value);
  Query& bind_blob(int index, std::string_view bytes);
  // Binds the text without a copy: it must stay as it is until the query
  // goes away. For a text of megabytes, which a copy would double.
  Query& bind_unowned(int index, std::string_view text);
  Query& bind_null(int index);

  // True when a row is ready; false at the end. SqlError on failure.
  bool step();
  // Runs to the end; the number of rows changed.
  int run();

  bool is_null(int col) const;
  // Wrong type (and NULL) throws SqlError.
  std::string text(int col) const;
  std::int64_t int64(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  // An integer column reads as a real too.
  double real(int col) const;
  // The bytes of a text or blob column.
  std::string bytes(int col) const;

 private:
  Db* db_;
  sqlite3_stmt* stmt_;
};

class Db {
 public:
  // Opens read-write, creating the file, URI names allowed, no library
  // mutex (the caller serialises).
  static std::unique_ptr<Db> open(const std::filesystem::path& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const char* sql);
  void busy_timeout(int ms);
  // A statement kept for the life of the connection.
  Query query(std::string_view sql);
  bool autocommit() const;
  // Runs ROLLBACK, ignoring its failure.
  void rollback_quietly() noexcept;

  [[noreturn]] void fail(int rc) const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace j8::sql
