/*
 * Copies message bytes into reused vectors: Copy takes an idle buffer or allocates one, and the
 * handle it gives out hands that buffer back through Return when it is destroyed or overwritten.
 */
#include "relay/MessageBufferPool.h"

namespace relay {

PooledMessage& PooledMessage::operator=(PooledMessage&& other) noexcept {
  if (this != &other) {
    // The old buffer has to go back before pool_ is overwritten, since it belongs to the pool it
    // came from.
    Release();
    pool_ = other.pool_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

PooledMessage::~PooledMessage() { Release(); }

std::span<const std::uint8_t> PooledMessage::Bytes() const {
  if (!buffer_) return {};
  return {buffer_->data(), buffer_->size()};
}

void PooledMessage::Release() {
  if (buffer_ && pool_ != nullptr) pool_->Return(std::move(buffer_));
  buffer_.reset();
}

PooledMessage MessageBufferPool::Copy(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<std::vector<std::uint8_t>> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      buffer = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<std::vector<std::uint8_t>>();
  buffer->assign(bytes.begin(), bytes.end());
  return PooledMessage(this, std::move(buffer));
}

std::size_t MessageBufferPool::IdleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void MessageBufferPool::Return(std::unique_ptr<std::vector<std::uint8_t>> buffer) {
  if (buffer->capacity() > kMaxKeptCapacity) return;
  buffer->clear();
  std::lock_guard lock(mutex_);
  if (idle_.size() >= kMaxIdleBuffers) return;
  // Reserving once for the full limit means the push_back below never has to reallocate.
  if (idle_.capacity() == 0) idle_.reserve(kMaxIdleBuffers);
  idle_.push_back(std::move(buffer));
}

}  // namespace relay
