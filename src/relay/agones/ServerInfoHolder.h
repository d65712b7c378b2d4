#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace relay::agones {

using StringMap = std::map<std::string, std::string>;

// The latest annotations, labels and server id of the orchestrator's game server, for other
// components. Written from the thread that delivers game-server updates; safe to read from any.
class IServerInfoHolder {
 public:
  static constexpr std::int32_t kNoServerId = -1;

  virtual ~IServerInfoHolder() = default;
  virtual StringMap Annotations() const = 0;
  virtual void SetAnnotations(StringMap annotations) = 0;
  virtual StringMap Labels() const = 0;
  virtual void SetLabels(StringMap labels) = 0;
  virtual std::int32_t ServerId() const = 0;
  virtual void SetServerId(std::int32_t id) = 0;
};

class ServerInfoHolder final : public IServerInfoHolder {
 public:
  StringMap Annotations() const override;
  void SetAnnotations(StringMap annotations) override;
  StringMap Labels() const override;
  void SetLabels(StringMap labels) override;
  std::int32_t ServerId() const override;
  void SetServerId(std::int32_t id) override;

 private:
  mutable std::mutex mutex_;  // guards all three
  StringMap annotations_;
  StringMap labels_;
  std::int32_t serverId_ = kNoServerId;
};

}  // namespace relay::agones
