// Feeds arbitrary bytes to the contract's reader as every kind of document the
// server reads from outside, under both settings. A document that reads must
// write and read back to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/contract/Contract.h"

namespace {

using web::contract::Settings;

// The results are dropped, so only a crash or a sanitizer report counts as a failure here. T needs
// neither Write nor operator==, unlike in RoundTrip.
template <class T>
void ReadOnly(std::string_view text) {
  (void)web::contract::Read<T>(text, Settings::WebApi);
  (void)web::contract::Read<T>(text, Settings::Context);
}

template <class T>
void RoundTrip(std::string_view text, Settings settings) {
  const auto first = web::contract::Read<T>(text, settings);
  // Refused input is the normal case while fuzzing, not a failure; without a value there is
  // nothing to write back.
  if (!first.Ok() || !first.value) return;
  const std::string written = web::contract::Write(*first.value, settings);
  const auto second = web::contract::Read<T>(written, settings);
  // Values are compared, not texts, so spacing in the input does not matter. The abort turns a
  // mismatch into a crash, which the fuzzer records along with its input.
  if (!second.Ok() || !second.value || !(*second.value == *first.value)) std::abort();
}

}  // namespace

// Every type gets the whole input, with no selector byte, so a plain JSON document works as a
// seed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace web::contract;

  ReadOnly<BanPlayerRequest>(text);
  ReadOnly<UserResponse>(text);
  ReadOnly<GamePlayersPagedResponse>(text);
  ReadOnly<relay::LogEntry>(text);

  RoundTrip<WhitelistPlayerRequest>(text, Settings::WebApi);
  RoundTrip<UpdateSettingRequest>(text, Settings::WebApi);
  RoundTrip<VerifyPinRequest>(text, Settings::WebApi);
  RoundTrip<UpdatePermissionsRequest>(text, Settings::WebApi);
  RoundTrip<UpdateSuperuserRequest>(text, Settings::WebApi);
  RoundTrip<GameConnectResponse>(text, Settings::WebApi);
  RoundTrip<Error>(text, Settings::WebApi);
  RoundTrip<IdTokenClaims>(text, Settings::Context);
  RoundTrip<OidcTokenResponse>(text, Settings::Context);
  RoundTrip<ModManifest>(text, Settings::Context);
  RoundTrip<GameConnectForbiddenResponse>(text, Settings::Context);
  RoundTrip<GamePlayerSort>(text, Settings::WebApi);
  return 0;
}
