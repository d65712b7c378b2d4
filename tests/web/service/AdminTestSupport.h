#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/io/Guid.h"
#include "web/db/UnitOfWork.h"
#include "web/host/RelayAccess.h"

namespace web::service::admin_testing {

// A migrated database file in a fresh temp folder, removed afterwards.
class AdminTestDatabase {
 public:
  AdminTestDatabase();
  ~AdminTestDatabase();
  AdminTestDatabase(const AdminTestDatabase&) = delete;
  AdminTestDatabase& operator=(const AdminTestDatabase&) = delete;

  std::unique_ptr<web::db::UnitOfWork> NewUnitOfWork() const;
  const std::filesystem::path& File() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// Relay state as the handlers see it: a settable set of connected users and
// a record of every disconnect asked for.
class RecordingRelayAccess final : public host::IRelayAccess {
 public:
  std::vector<platform::io::Guid> connected;
  std::int32_t playerCount = 0;

  std::vector<platform::io::Guid> ConnectedUsers() override { return connected; }
  std::int32_t ConnectedPlayerCount() override { return playerCount; }
  void Kick(const platform::io::Guid& user, std::uint8_t reason) override {
    std::lock_guard lock(mutex_);
    kicks_.emplace_back(user, reason);
  }
  std::vector<std::pair<platform::io::Guid, std::uint8_t>> Kicks() const {
    std::lock_guard lock(mutex_);
    return kicks_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<platform::io::Guid, std::uint8_t>> kicks_;
};

}  // namespace web::service::admin_testing
