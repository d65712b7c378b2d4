/*
 * Provides a relay access object that reports nobody connected and ignores kicks, so callers need
 * no null check when the host runs without the relay.
 */
#include "web/host/RelayAccess.h"

namespace web::host {
namespace {

class NoRelayAccess final : public IRelayAccess {
 public:
  std::vector<platform::io::Guid> ConnectedUsers() override { return {}; }
  std::int32_t ConnectedPlayerCount() override { return 0; }
  void Kick(const platform::io::Guid&, std::uint8_t) override {}
};

}  // namespace

std::shared_ptr<IRelayAccess> MakeNoRelayAccess() { return std::make_shared<NoRelayAccess>(); }

}  // namespace web::host
