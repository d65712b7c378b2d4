#pragma once

#include <functional>
#include <memory>

#include <SQLiteCpp/Database.h>

#include "web/db/CommitDurability.h"
#include "web/db/ConnectionString.h"
#include "web/db/SharedDatabase.h"
#include "web/db/UserChanges.h"

namespace web::db {

// One request's database work: a connection, taken at first use, and at most
// one transaction. Repositories run every statement on `Connection()`; while
// a transaction is held, SQLite runs them inside it.
class IUnitOfWork {
 public:
  virtual ~IUnitOfWork() = default;

  // Opens the connection on first use.
  virtual SQLite::Database& Connection() = 0;
  // Whether a transaction is held (the "Transaction" of the design: SQLite
  // attaches it to the connection, so there is no separate object to pass).
  virtual bool HasTransaction() const = 0;
  // From here the unit's statements run in one transaction. The write lock
  // is taken now or, on a shared database, at the first use of
  // `Connection()`, waiting up to the busy timeout: work done before the
  // first statement (a call to another host) holds no lock. Throws
  // std::logic_error("Transaction already started") when one is held.
  virtual void BeginTransaction() = 0;
  // Returns once the work is on the disk (visible, after DeferDurability).
  // Throws std::logic_error("No transaction to commit") without one, and
  // CommitNotDurableError when the work is visible but its disk sync failed.
  virtual void Commit() = 0;
  // Throws std::logic_error("No transaction to rollback") without one.
  virtual void Rollback() = 0;
  // From here, a commit returns once its work is visible, without waiting
  // for the disk (and so never throws CommitNotDurableError): the disk's word
  // on it is collected for TakeDurability. A unit of work whose commits are
  // on the disk when they return ignores it.
  virtual void DeferDurability() {}
  // The commits that did not wait for the disk since the last call, for the
  // caller to hear of; null when there are none.
  virtual std::shared_ptr<CommitDurability> TakeDurability() { return nullptr; }
  // Where a change of a user's rights is told to the process's session
  // check; none for a database that no other unit of work shares.
  virtual UserChanges* ChangedUsers() { return nullptr; }
};

// Reads on a pooled reader connection of the file's shared database and
// writes in turns on its one writer connection, whose disk syncs are shared:
// statements outside a transaction that write run in one of their own. A
// transaction takes the writer's turn at its first statement.
// An in-memory database, or a connection factory, gives the unit its own
// connection for everything instead.
class UnitOfWork final : public IUnitOfWork {
 public:
  using ConnectionFactory = std::function<std::unique_ptr<SQLite::Database>()>;

  // Works on the process's shared database of `settings`.
  explicit UnitOfWork(ConnectionSettings settings);
  explicit UnitOfWork(std::shared_ptr<SharedDatabase> database);
  // Connects through `factory` on first use.
  explicit UnitOfWork(ConnectionFactory factory);
  // Rolls back a transaction still held.
  ~UnitOfWork() override;
  UnitOfWork(const UnitOfWork&) = delete;
  UnitOfWork& operator=(const UnitOfWork&) = delete;

  SQLite::Database& Connection() override;
  bool HasTransaction() const override { return inTransaction_; }
  void BeginTransaction() override;
  void Commit() override;
  void Rollback() override;
  void DeferDurability() override { deferDurability_ = true; }
  std::shared_ptr<CommitDurability> TakeDurability() override { return std::move(durability_); }
  UserChanges* ChangedUsers() override { return shared_ ? &shared_->ChangedUsers() : nullptr; }

  // Whether the connection has been opened; a request that never touches the
  // database never opens it.
  bool IsOpen() const { return connection_ != nullptr || writing_; }
  // Whether the writer's turn is held (a transaction whose first statement ran).
  bool HoldsWriter() const { return writing_; }

 private:
  ConnectionFactory factory_;
  std::shared_ptr<SharedDatabase> shared_;
  // The own connection, or the pooled reader.
  std::unique_ptr<SQLite::Database> connection_;
  bool inTransaction_ = false;
  // The transaction is a turn of the shared writer, taken...
  bool writing_ = false;
  // ...or still to be taken at the first statement.
  bool pending_ = false;
  bool deferDurability_ = false;
  std::shared_ptr<CommitDurability> durability_;
};

}  // namespace web::db
