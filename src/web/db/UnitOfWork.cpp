#include "web/db/UnitOfWork.h"

#include <stdexcept>

#include <sqlite3.h>

#include "platform/logging/Logger.h"
#include "web/db/CommitRefusedError.h"
#include "web/db/Connection.h"

namespace web::db {

UnitOfWork::UnitOfWork(ConnectionSettings settings) : shared_(SharedDatabase::For(settings)) {
  if (!shared_) {
    factory_ = [settings = std::move(settings)] { return OpenConnection(settings); };
  }
}

UnitOfWork::UnitOfWork(std::shared_ptr<SharedDatabase> database) : shared_(std::move(database)) {
  if (!shared_) throw std::invalid_argument("UnitOfWork needs a database");
}

UnitOfWork::UnitOfWork(ConnectionFactory factory) : factory_(std::move(factory)) {
  if (!factory_) throw std::invalid_argument("UnitOfWork needs a connection factory");
}

UnitOfWork::~UnitOfWork() {
  if (writing_) {
    shared_->Writer().Rollback();
  } else if (inTransaction_ && connection_) {
    // A destructor must not throw; a failed rollback still ends the transaction
    // when the connection closes.
    if (connection_->tryExec("ROLLBACK;") != SQLITE_OK) {
      platform::logging::Logger("web.db.UnitOfWork")
          .Warning("Rollback of an abandoned transaction failed: {Error}",
                   connection_->getErrorMsg());
    }
  }
  if (shared_ && connection_) shared_->ReturnReader(std::move(connection_));
}

SQLite::Database& UnitOfWork::Connection() {
  if (pending_) {
    // A failed begin leaves the transaction pending; the caller's rollback ends it.
    shared_->Writer().Begin();
    pending_ = false;
    writing_ = true;
  }
  if (writing_) return shared_->Writer().Connection();
  if (!connection_) connection_ = shared_ ? shared_->TakeReader() : factory_();
  return *connection_;
}

void UnitOfWork::BeginTransaction() {
  if (inTransaction_) throw std::logic_error("Transaction already started");
  if (shared_) {
    pending_ = true;
  } else {
    Connection().exec("BEGIN IMMEDIATE;");
  }
  inTransaction_ = true;
}

void UnitOfWork::Commit() {
  if (!inTransaction_) throw std::logic_error("No transaction to commit");
  if (pending_) {
    // Nothing ran in it: nothing to commit.
    pending_ = false;
    inTransaction_ = false;
    return;
  }
  if (writing_) {
    // The turn ends whatever the commit's outcome: a failed batch is already
    // rolled back.
    inTransaction_ = false;
    writing_ = false;
    if (!deferDurability_) return shared_->Writer().Commit();
    if (!durability_) durability_ = std::make_shared<CommitDurability>();
    try {
      shared_->Writer().CommitThen(durability_->Add());
    } catch (...) {
      durability_->Withdraw();
      throw;
    }
    return;
  }
  int rc = connection_->tryExec("COMMIT;");
  if (rc == SQLITE_OK) {
    inTransaction_ = false;
    return;
  }
  // A commit that could not finish (busy readers, full disk) may leave the
  // transaction open; the caller's rollback then ends it.
  CommitRefusedError error(connection_->getHandle(), rc);
  if (sqlite3_get_autocommit(connection_->getHandle()) != 0) inTransaction_ = false;
  throw error;
}

void UnitOfWork::Rollback() {
  if (!inTransaction_) throw std::logic_error("No transaction to rollback");
  inTransaction_ = false;
  if (pending_) {
    pending_ = false;
    return;
  }
  if (writing_) {
    writing_ = false;
    shared_->Writer().Rollback();
    return;
  }
  // SQLite may already have rolled back on its own after an I/O or full-disk
  // error; then there is nothing left to undo.
  if (sqlite3_get_autocommit(connection_->getHandle()) != 0) return;
  connection_->exec("ROLLBACK;");
}

}  // namespace web::db
