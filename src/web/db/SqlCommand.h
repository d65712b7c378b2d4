#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "web/db/RowMapping.h"
#include "web/db/SqlParameters.h"
#include "web/db/TransactionFilter.h"
#include "web/db/UnitOfWork.h"

namespace web::db {

// Runs fixed SQL texts on the unit of work's connection (and so inside its
// transaction, when one is held), with values only ever bound from a parameter
// record. A statement that writes outside a transaction runs in one of its
// own: it goes to the writer, and is on the disk when the call returns.
class SqlCommand {
 public:
  explicit SqlCommand(IUnitOfWork& unitOfWork) : unitOfWork_(unitOfWork) {}

  // Rows changed by the statement.
  template <class P = params::NoParams>
  int Execute(const char* sql, const P& record = {}) {
    return Writing(sql, [&](SQLite::Statement& statement) {
      mapping::Bind(statement, record);
      return statement.exec();
    });
  }

  // One prepared statement run once per record, its parameters replaced in
  // place; nothing runs for no records.
  template <class P>
  void ExecuteMany(const char* sql, const std::vector<P>& records) {
    if (records.empty()) return;
    Writing(sql, [&](SQLite::Statement& statement) {
      for (const P& record : records) {
        statement.reset();
        mapping::Bind(statement, record);
        statement.exec();
      }
    });
  }

  // The first column of the first row as bool, int32 or int64; an empty result
  // or NULL throws.
  template <class T, class P = params::NoParams>
  T Scalar(const char* sql, const P& record = {}) {
    // Also the form of an INSERT ... RETURNING.
    return Reading(sql, [&](SQLite::Statement& statement) {
      mapping::Bind(statement, record);
      if (!statement.executeStep()) throw std::invalid_argument("Scalar query returned no row");
      T value{};
      mapping::ReadValue(statement.getColumn(0), value);
      return value;
    });
  }

  template <class E, class P = params::NoParams>
  std::vector<E> Query(const char* sql, const P& record = {}) {
    SQLite::Statement statement(unitOfWork_.Connection(), sql);
    mapping::Bind(statement, record);
    mapping::RowReader<E> reader;
    std::vector<E> rows;
    while (statement.executeStep()) rows.push_back(reader.Read(statement));
    return rows;
  }

  template <class E, class P = params::NoParams>
  std::optional<E> QueryFirstOrDefault(const char* sql, const P& record = {}) {
    SQLite::Statement statement(unitOfWork_.Connection(), sql);
    mapping::Bind(statement, record);
    if (!statement.executeStep()) return std::nullopt;
    mapping::RowReader<E> reader;
    return reader.Read(statement);
  }

  // The first column of every row as text; NULL gives none.
  template <class P = params::NoParams>
  std::vector<std::optional<std::string>> QueryText(const char* sql, const P& record = {}) {
    SQLite::Statement statement(unitOfWork_.Connection(), sql);
    mapping::Bind(statement, record);
    std::vector<std::optional<std::string>> values;
    while (statement.executeStep()) {
      std::optional<std::string> value;
      mapping::ReadValue(statement.getColumn(0), value);
      values.push_back(std::move(value));
    }
    return values;
  }

  // The first column of the first row as text; no row or NULL gives none.
  template <class P = params::NoParams>
  std::optional<std::string> QueryFirstText(const char* sql, const P& record = {}) {
    SQLite::Statement statement(unitOfWork_.Connection(), sql);
    mapping::Bind(statement, record);
    if (!statement.executeStep()) return std::nullopt;
    std::optional<std::string> value;
    mapping::ReadValue(statement.getColumn(0), value);
    return value;
  }

 private:
  template <class Body>
  decltype(auto) Writing(const char* sql, Body&& body) {
    const auto run = [&] {
      SQLite::Statement statement(unitOfWork_.Connection(), sql);
      return body(statement);
    };
    if (unitOfWork_.HasTransaction()) return run();
    return TransactionFilter::InvokeAsync(unitOfWork_, run);
  }

  bool ReadOnly(const char* sql) {
    sqlite3_stmt* probe = nullptr;
    const int rc =
        sqlite3_prepare_v2(unitOfWork_.Connection().getHandle(), sql, -1, &probe, nullptr);
    const bool readOnly = rc == SQLITE_OK && sqlite3_stmt_readonly(probe) != 0;
    sqlite3_finalize(probe);
    return readOnly;
  }

  // A statement that writes goes to the writer.
  template <class Body>
  decltype(auto) Reading(const char* sql, Body&& body) {
    if (!unitOfWork_.HasTransaction() && !ReadOnly(sql)) return Writing(sql, body);
    SQLite::Statement statement(unitOfWork_.Connection(), sql);
    return body(statement);
  }

  IUnitOfWork& unitOfWork_;
};

}  // namespace web::db
