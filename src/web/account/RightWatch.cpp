#include "web/account/RightWatch.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "platform/http/IntervalGate.h"
#include "platform/logging/Logger.h"
#include "web/db/UnitOfWork.h"
#include "web/db/UserRepository.h"
#include "web/host/AuthNames.h"
#include "web/host/ClaimsPrincipalExtensions.h"

namespace web::account {

RightWatch::Hold::Hold(std::int64_t userId, std::string stamp,
                       std::shared_ptr<web::db::SharedDatabase> database)
    : userId_(userId), stamp_(std::move(stamp)), database_(std::move(database)) {}

bool RightWatch::Hold::Holds() {
  if (ended_.load()) return false;
  // Marked before the change commits: from here on nothing more is sent.
  if (database_ && database_->ChangedUsers().Outdated(userId_, stamp_)) {
    End();
    return false;
  }
  return true;
}

void RightWatch::Hold::OnEnded(std::function<void()> ended) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_.load()) {
      onEnded_ = std::move(ended);
      return;
    }
  }
  if (ended) ended();
}

void RightWatch::Hold::End() {
  std::function<void()> ended;
  {
    std::lock_guard lock(mutex_);
    if (ended_.exchange(true)) return;
    ended = std::exchange(onEnded_, nullptr);
  }
  if (ended) ended();
}

RightWatch::RightWatch(std::shared_ptr<web::db::SharedDatabase> database)
    : database_(std::move(database)), thread_([this](std::stop_token stop) { Run(stop); }) {}

RightWatch::~RightWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<RightWatch::Hold> RightWatch::Watch(const platform::http::ClaimsPrincipal& user) {
  const auto userId = host::GetUserId(user);
  const auto* claim = user.FindFirst(host::kSecurityStampClaimType);
  auto hold =
      std::make_shared<Hold>(userId.value_or(0), claim ? claim->value : std::string(), database_);
  if (!userId || claim == nullptr) {
    hold->End();
    return hold;
  }
  // A session checked against the row just before a change of this process
  // committed still carries the old stamp: its answer ends at once.
  if (!hold->Holds()) return hold;
  {
    std::lock_guard lock(mutex_);
    holds_.push_back(hold);
  }
  added_.notify_one();
  return hold;
}

void RightWatch::Run(std::stop_token stop) {
  std::vector<std::shared_ptr<Hold>> holds;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      std::erase_if(holds_, [](const std::weak_ptr<Hold>& hold) { return hold.expired(); });
      // Nothing to watch: no reads until an answer opens.
      if (!added_.wait(lock, stop, [&] { return !holds_.empty(); })) return;
      added_.wait_for(lock, stop, kCheckInterval, [] { return false; });
      if (stop.stop_requested()) return;
      holds.clear();
      for (const auto& weak : holds_) {
        if (auto hold = weak.lock()) holds.push_back(std::move(hold));
      }
    }
    Check(holds);
    holds.clear();
  }
}

void RightWatch::Check(std::vector<std::shared_ptr<Hold>>& holds) {
  std::erase_if(holds, [](const std::shared_ptr<Hold>& hold) { return !hold->Holds(); });
  if (holds.empty() || !database_) return;
  static const platform::logging::Logger log{"RightWatch"};
  static platform::http::IntervalGate failures{std::chrono::seconds(10)};
  // One read per holder, however many answers it has open.
  std::map<std::int64_t, std::optional<web::db::UserEntity>> rows;
  try {
    web::db::UnitOfWork unitOfWork(database_);
    web::db::UserRepository users(unitOfWork);
    for (const auto& hold : holds) {
      if (!rows.contains(hold->userId_))
        rows.emplace(hold->userId_, users.GetByIdAsync(hold->userId_));
    }
  } catch (const std::exception& e) {
    // A right that cannot be read is not taken as held.
    if (const auto held = failures.Take()) {
      log.Warning(e,
                  "Could not read the rights of the holders of open streams; ending {Count} "
                  "streams ({Held} more such reads since the last report)",
                  holds.size(), *held);
    }
    for (const auto& hold : holds) hold->End();
    return;
  }
  auto& changes = database_->ChangedUsers();
  for (const auto& hold : holds) {
    const auto& row = rows.at(hold->userId_);
    if (row && row->IsActive && row->SecurityStamp == hold->stamp_) continue;
    // Changed by another process: the holder's requests meet the session check
    // at once too, instead of at its next periodic turn.
    changes.Changed(hold->userId_,
                    row && row->IsActive ? std::optional(row->SecurityStamp) : std::nullopt);
    hold->End();
  }
}

}  // namespace web::account
