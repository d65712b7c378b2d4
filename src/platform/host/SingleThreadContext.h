#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::host {

// A dedicated thread running one io_context: the relay thread. Work posted
// from any thread runs on it in order. Handlers that throw are logged and the
// loop goes on.
class SingleThreadContext {
 public:
  explicit SingleThreadContext(std::string name);
  // Stops and joins.
  ~SingleThreadContext();
  SingleThreadContext(const SingleThreadContext&) = delete;
  SingleThreadContext& operator=(const SingleThreadContext&) = delete;

  // Launches the thread. Call once.
  void Start();
  // Any thread; runs `work` on the context's thread. Work posted after Stop is
  // dropped.
  void Post(std::function<void()> work);
  // Ends the loop after the handler now running; pending handlers are
  // dropped. From the context's own thread it only asks; from any other
  // thread it also joins. Idempotent.
  void Stop();
  bool IsOwnerThread() const;
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }

  boost::asio::io_context& IoContext() { return io_; }
  const std::string& Name() const { return name_; }

 private:
  void Run();

  std::string name_;
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::mutex joinMutex_;  // serialises joins of thread_
  std::thread thread_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace platform::host
