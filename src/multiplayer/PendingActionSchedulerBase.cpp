/*
 * Keeps calls queued for an owner thread as a list with one group pointer per queued item, so call
 * order holds across groups while each group stores its own items. RunPending swaps the pending
 * list into the running list and has each group take its next item; unbinding through
 * SetOwnerThread fails what is left in both. The lists, runIndex_ and isUpdating_ are guarded by
 * queueLock_, while the owner id is atomic so that thread checks need no lock.
 */
#include "multiplayer/PendingActionSchedulerBase.h"

#include <sstream>

namespace multiplayer {
namespace {

std::string ThreadText(std::thread::id id) {
  if (id == std::thread::id{}) return "none";
  std::ostringstream text;
  text << id;
  return text.str();
}

}  // namespace

PendingActionSchedulerBase::PendingActionSchedulerBase(platform::logging::Logger logger)
    : logger_(std::move(logger)) {
  pendingGroups_.reserve(kInitialGroupListCapacity);
  runningGroups_.reserve(kInitialGroupListCapacity);
}

PendingActionSchedulerBase::~PendingActionSchedulerBase() = default;

void PendingActionSchedulerBase::SetOwnerThread(std::thread::id owner) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(queueLock_);
    owner_.store(owner, std::memory_order_release);
    if (owner != std::thread::id{}) return;
    const auto error = std::make_exception_ptr(SchedulerStoppedError(
        "The scheduler's owner thread stopped before the queued call could run"));
    // The running list goes first because its items were queued earlier. RunPending moves
    // runIndex_ on before it runs an item, so an unbind from inside a running call fails only the
    // calls after it. Clearing the list and the index then ends RunPending's loop.
    for (; runIndex_ < runningGroups_.size(); ++runIndex_) {
      dropped += runningGroups_[runIndex_]->FailNext(error) ? 1 : 0;
    }
    runningGroups_.clear();
    runIndex_ = 0;
    for (detail::PendingGroupBase* group : pendingGroups_) {
      dropped += group->FailNext(error) ? 1 : 0;
    }
    pendingGroups_.clear();
  }
  if (dropped > 0) {
    logger_.Warning("Discarded {Count} pending actions: the scheduler's owner thread stopped",
                    dropped);
  }
}

bool PendingActionSchedulerBase::IsOwnerOrUnboundLocked() const { return IsOwnerOrUnbound(); }

void PendingActionSchedulerBase::EnsureThread() const {
  // Loaded once, so the check and the message name the same owner.
  const std::thread::id owner = OwnerThread();
  const std::thread::id self = std::this_thread::get_id();
  if (owner == std::thread::id{} || owner == self) return;
  throw std::logic_error(
      "This call should be made from the thread that created the scheduler. Expected: " +
      ThreadText(owner) + ", Actual: " + ThreadText(self));
}

SafeReader PendingActionSchedulerBase::MakeSafe(platform::io::ByteReader& reader) const {
  // Taken before the position moves to the end, after which nothing is unread.
  const auto unread = reader.RemainingBytes();
  reader.SetPosition(reader.Size());
  if (IsOwnerOrUnbound()) return SafeReader::Borrow(platform::io::ByteReader(unread));
  return SafeReader::Copy(unread);
}

SafeBytes PendingActionSchedulerBase::MakeSafe(const platform::io::ByteWriter& writer) const {
  if (IsOwnerOrUnbound()) return SafeBytes::Borrow(writer.Data());
  return SafeBytes::Copy(writer.Data());
}

std::size_t PendingActionSchedulerBase::PendingCount() const {
  std::lock_guard lock(queueLock_);
  // A call being run is no longer counted: 3 running entries with runIndex_ at 1 and 2 pending
  // give 4.
  return pendingGroups_.size() + (runningGroups_.size() - runIndex_);
}

bool PendingActionSchedulerBase::RunPending() {
  std::unique_lock lock(queueLock_);
  // RunNext releases the lock while an item runs, so a nested or concurrent call can get here in
  // mid-drain and must leave the lists alone.
  if (isUpdating_) return false;
  isUpdating_ = true;
  // Calls queued from here on land in the fresh pending list and wait for the
  // next Update, so one Update never chases a producer that keeps queueing.
  runningGroups_.clear();
  runIndex_ = 0;
  std::swap(pendingGroups_, runningGroups_);
  // Noted before the loop, since an unbind during a call empties the list.
  const bool any = !runningGroups_.empty();
  // Declared after the lock, so it is destroyed first. It also runs when RunNext throws; otherwise
  // isUpdating_ would stay true and every later drain would return false.
  struct Finally {
    PendingActionSchedulerBase& self;
    ~Finally() {
      self.runningGroups_.clear();
      self.runIndex_ = 0;
      self.isUpdating_ = false;
    }
  } finally{*this};
  while (runIndex_ < runningGroups_.size()) {
    // The index moves on before the call runs, because SetOwnerThread may clear the list
    // meanwhile.
    detail::PendingGroupBase* group = runningGroups_[runIndex_++];
    group->RunNext(lock);
  }
  return any;
}

}  // namespace multiplayer
