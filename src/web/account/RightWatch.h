#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/ClaimsPrincipal.h"
#include "web/db/SharedDatabase.h"
#include "web/db/UserChanges.h"

namespace web::account {

// Keeps the long-lived answers of administrator sessions (a live log stream)
// in line with their holder's rights after they opened. An ordinary request
// meets the session check each time it comes; an answer that never ends
// would keep what its holder lost. Each open answer holds a `Hold`: it ends
// once the holder's stamp is no longer the one its session carried (rights
// changed, account removed) or the account is inactive, and tells the answer
// at once. Changes this process makes are seen the moment they are marked
// (before they commit); those of other processes through the database, read
// on a thread of this watch's own, so no answer's thread waits on the read,
// and then told to the session check, so that the holder's next request is
// checked at once as well.
class RightWatch {
 public:
  // How often the database is read for the holders of open answers: the
  // latest an answer ends after another process took its holder's right.
  static constexpr std::chrono::milliseconds kCheckInterval{250};

  class Hold {
   public:
    Hold(std::int64_t userId, std::string stamp, std::shared_ptr<web::db::SharedDatabase> database);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Whether the right still holds; once false it stays false. Any thread.
    bool Holds();
    // `ended` runs once when the right ends, on the thread that finds it, or at
    // once, here, when it already has. It must not wait.
    void OnEnded(std::function<void()> ended);

   private:
    friend class RightWatch;
    void End();

    const std::int64_t userId_;
    const std::string stamp_;
    const std::shared_ptr<web::db::SharedDatabase> database_;
    std::atomic<bool> ended_{false};
    std::mutex mutex_;  // guards ended callback
    std::function<void()> onEnded_;
  };

  // `database`: the shared database whose users hold the answers; none (an
  // in-memory database, which no other connection reads) leaves the holds to
  // what this process marks, which is nothing there.
  explicit RightWatch(std::shared_ptr<web::db::SharedDatabase> database);
  ~RightWatch();
  RightWatch(const RightWatch&) = delete;
  RightWatch& operator=(const RightWatch&) = delete;

  // A hold on the right `user` has now; a principal without a user id holds
  // none (ended at once).
  std::shared_ptr<Hold> Watch(const platform::http::ClaimsPrincipal& user);

 private:
  void Run(std::stop_token stop);
  void Check(std::vector<std::shared_ptr<Hold>>& holds);

  const std::shared_ptr<web::db::SharedDatabase> database_;
  std::mutex mutex_;  // guards holds_
  std::condition_variable_any added_;
  std::vector<std::weak_ptr<Hold>> holds_;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace web::account
