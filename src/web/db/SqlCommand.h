#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "web/db/RowMapping.h"
#include "web/db/SqlParameters.h"
#include "web/db/UnitOfWork.h"

namespace web::db {

// Runs fixed SQL texts on the unit of work's connection (and so inside its
// transaction, when one is held), with values only ever bound from a parameter
// record.
class SqlCommand {
 public:
  explicit SqlCommand(IUnitOfWork& unitOfWork) : unitOfWork_(unitOfWork) {}

  // Rows changed by the statement.
  template <class P = params::NoParams>
  int Execute(const char* sql, const P& record = {}) {
    SQLite::Statement statement(unitOfWork_.Connection(), sql);
    mapping::Bind(statement, record);
    return statement.exec();
  }

  // One prepared statement run once per record, its parameters replaced in
  // place; nothing runs for no records.
  template <class P>
  void ExecuteMany(const char* sql, const std::vector<P>& records) {
    if (records.empty()) return;
    SQLite::Statement statement(unitOfWork_.Connection(), sql);
    for (const P& record : records) {
      statement.reset();
      mapping::Bind(statement, record);
      statement.exec();
    }
  }

  // The first column of the first row as bool, int32 or int64; an empty result
  // or NULL throws.
  template <class T, class P = params::NoParams>
  T Scalar(const char* sql, const P& record = {}) {
    SQLite::Statement statement(unitOfWork_.Connection(), sql);
    mapping::Bind(statement, record);
    if (!statement.executeStep()) throw std::invalid_argument("Scalar query returned no row");
    T value{};
    mapping::ReadValue(statement.getColumn(0), value);
    return value;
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
  IUnitOfWork& unitOfWork_;
};

}  // namespace web::db
