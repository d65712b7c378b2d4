/*
 * Runs an io_context on one thread of its own and takes work for it from other threads. Start
 * launches Run, which records its thread id in owner_ and stays in the loop until Stop;
 * IsOwnerThread compares against that id. stopped_ is never cleared, so a stopped context cannot
 * be started again.
 */
#include "platform/host/SingleThreadContext.h"

#include <boost/asio/post.hpp>

#include <stdexcept>

#include "platform/logging/Logger.h"

namespace platform::host {
namespace {

const platform::logging::Logger& Log() {
  static const platform::logging::Logger log("platform.host.SingleThreadContext");
  return log;
}

}  // namespace

SingleThreadContext::SingleThreadContext(std::string name) : name_(std::move(name)) {
  // Without the guard, run() would return as soon as no handler was left, and the thread would
  // end.
  guard_.emplace(boost::asio::make_work_guard(io_));
}

SingleThreadContext::~SingleThreadContext() {
  Stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void SingleThreadContext::Start() {
  if (thread_.joinable() || stopped_.load()) {
    throw std::logic_error("SingleThreadContext started twice");
  }
  // Set before the thread exists, so this store cannot overwrite the false that Run writes when it
  // ends.
  running_.store(true, std::memory_order_release);
  thread_ = std::thread([this] { Run(); });
}

void SingleThreadContext::Run() {
  owner_.store(std::this_thread::get_id());
  for (;;) {
    try {
      // A throwing handler leaves run() but not the queue: calling it again goes on with the next
      // handler, with no restart needed.
      io_.run();
      break;
    } catch (const std::exception& e) {
      Log().Error(e, "Unhandled error on thread {Thread}", name_);
    } catch (...) {
      Log().Error("Unhandled error on thread {Thread}", name_);
    }
  }
  running_.store(false, std::memory_order_release);
}

void SingleThreadContext::Post(std::function<void()> work) {
  if (stopped_.load(std::memory_order_acquire)) return;
  boost::asio::post(io_, std::move(work));
}

void SingleThreadContext::Stop() {
  stopped_.store(true, std::memory_order_release);
  io_.stop();
  // A thread cannot join itself.
  if (IsOwnerThread()) return;
  std::lock_guard lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

bool SingleThreadContext::IsOwnerThread() const {
  // Until Run stores its id, owner_ holds the default id, which matches no running thread.
  return owner_.load() == std::this_thread::get_id();
}

}  // namespace platform::host
