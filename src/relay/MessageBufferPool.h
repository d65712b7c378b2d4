#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace relay {

class MessageBufferPool;

// A private copy of one received message on its way from a transport thread to the relay
// thread. Goes back to its pool when destroyed, so steady-state receiving allocates nothing.
class PooledMessage {
 public:
  PooledMessage() = default;
  PooledMessage(PooledMessage&& other) noexcept = default;
  PooledMessage& operator=(PooledMessage&& other) noexcept;
  PooledMessage(const PooledMessage&) = delete;
  PooledMessage& operator=(const PooledMessage&) = delete;
  ~PooledMessage();

  std::span<const std::uint8_t> Bytes() const;

 private:
  friend class MessageBufferPool;
  PooledMessage(MessageBufferPool* pool, std::unique_ptr<std::vector<std::uint8_t>> buffer)
      : pool_(pool), buffer_(std::move(buffer)) {}
  void Release();

  MessageBufferPool* pool_ = nullptr;
  std::unique_ptr<std::vector<std::uint8_t>> buffer_;
};

// Reusable message buffers; safe from any thread. Must outlive every PooledMessage it gave.
class MessageBufferPool {
 public:
  // Buffers kept for reuse; more in flight at once are freed on return.
  static constexpr std::size_t kMaxIdleBuffers = 1024;
  // A buffer grown past this (a large fragmented message) is freed instead of kept, so a
  // few big messages do not pin memory for the life of the process.
  static constexpr std::size_t kMaxKeptCapacity = 16 * 1024;

  MessageBufferPool() = default;
  MessageBufferPool(const MessageBufferPool&) = delete;
  MessageBufferPool& operator=(const MessageBufferPool&) = delete;

  PooledMessage Copy(std::span<const std::uint8_t> bytes);
  std::size_t IdleCount() const;

 private:
  friend class PooledMessage;
  void Return(std::unique_ptr<std::vector<std::uint8_t>> buffer);

  mutable std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> idle_;
};

}  // namespace relay
