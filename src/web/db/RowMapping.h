#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "web/db/DbTime.h"

// Binding of parameter records and reading of rows into entities, both driven
// by the members the records and entities describe at build time.
namespace web::db::mapping {

// Setting a statement parameter from one member value.
void BindValue(SQLite::Statement& statement, const char* name, const std::string& value);
void BindValue(SQLite::Statement& statement, const char* name,
               const std::optional<std::string>& value);
void BindValue(SQLite::Statement& statement, const char* name, std::int64_t value);
void BindValue(SQLite::Statement& statement, const char* name,
               const std::optional<std::int64_t>& value);
void BindValue(SQLite::Statement& statement, const char* name, std::int32_t value);
void BindValue(SQLite::Statement& statement, const char* name, bool value);
void BindValue(SQLite::Statement& statement, const char* name, DbTime value);
void BindValue(SQLite::Statement& statement, const char* name, const std::optional<DbTime>& value);

// Converting a column value into a member; throws on NULL for a member that
// cannot be none, on a value out of range and on a value that does not convert.
void ReadValue(const SQLite::Column& column, std::string& out);
void ReadValue(const SQLite::Column& column, std::optional<std::string>& out);
void ReadValue(const SQLite::Column& column, std::int64_t& out);
void ReadValue(const SQLite::Column& column, std::optional<std::int64_t>& out);
void ReadValue(const SQLite::Column& column, std::int32_t& out);
void ReadValue(const SQLite::Column& column, bool& out);
void ReadValue(const SQLite::Column& column, DbTime& out);
void ReadValue(const SQLite::Column& column, std::optional<DbTime>& out);

// Column and member names compare after dropping underscores and white space
// and lower-casing: "User_Guid", "userguid" and "UserGuid" are one name.
std::string NormalizeName(std::string_view name);
std::uint32_t Fnv1a(std::string_view text);

// Throws std::logic_error unless the statement's parameters are exactly
// `expected` (the record's member count).
void CheckParameterCount(const SQLite::Statement& statement, std::size_t expected);

template <class P>
void Bind(SQLite::Statement& statement, const P& record) {
  using Members = boost::describe::describe_members<P, boost::describe::mod_public>;
  CheckParameterCount(statement, boost::mp11::mp_size<Members>::value);
  boost::mp11::mp_for_each<Members>([&](auto member) {
    std::string name = std::string("@") + member.name;
    BindValue(statement, name.c_str(), record.*member.pointer);
  });
}

// Reads result rows into entities of type E. The columns are matched to the
// members once, at the first row; unmatched columns are ignored and unmatched
// members keep their initial values.
template <class E>
class RowReader {
 public:
  void Match(const SQLite::Statement& statement) {
    setters_.clear();
    const auto& table = Members();
    for (int i = 0; i < statement.getColumnCount(); ++i) {
      std::string name = NormalizeName(statement.getColumnName(i));
      std::uint32_t hash = Fnv1a(name);
      for (const auto& member : table) {
        if (member.hash == hash && member.normalized == name) {
          setters_.push_back({i, member.set});
          break;
        }
      }
    }
    matched_ = true;
  }

  E Read(const SQLite::Statement& statement) {
    if (!matched_) Match(statement);
    E entity{};
    for (const auto& setter : setters_) setter.set(entity, statement.getColumn(setter.column));
    return entity;
  }

 private:
  using Setter = void (*)(E&, const SQLite::Column&);
  struct MemberEntry {
    std::string normalized;
    std::uint32_t hash;
    Setter set;
  };
  struct Bound {
    int column;
    Setter set;
  };

  static const std::vector<MemberEntry>& Members() {
    static const std::vector<MemberEntry> table = [] {
      std::vector<MemberEntry> entries;
      using All = boost::describe::describe_members<E, boost::describe::mod_public>;
      boost::mp11::mp_for_each<All>([&](auto member) {
        using D = decltype(member);
        std::string normalized = NormalizeName(D::name);
        std::uint32_t hash = Fnv1a(normalized);
        entries.push_back({std::move(normalized), hash,
                           [](E& e, const SQLite::Column& c) { ReadValue(c, e.*D::pointer); }});
      });
      return entries;
    }();
    return table;
  }

  std::vector<Bound> setters_;
  bool matched_ = false;
};

}  // namespace web::db::mapping
