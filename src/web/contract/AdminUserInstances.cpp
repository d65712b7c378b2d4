// Instantiates the contract for the administration, sign-in, setup and user
// records.

#include <vector>

#include "web/contract/ContractImpl.h"

using namespace web::contract;

// Each line defines Write and Read for exactly one type, for callers that see only the
// declarations in Contract.h. A vector therefore needs its own line: the one for
// GamePlayerResponse does not cover std::vector<GamePlayerResponse>.
WEB_CONTRACT_INSTANTIATE(GamePlayerSort)
WEB_CONTRACT_INSTANTIATE(SortDirection)
WEB_CONTRACT_INSTANTIATE(AdminSettingsResponse)
WEB_CONTRACT_INSTANTIATE(BanPlayerRequest)
WEB_CONTRACT_INSTANTIATE(GamePlayerResponse)
WEB_CONTRACT_INSTANTIATE(GamePlayersPagedResponse)
WEB_CONTRACT_INSTANTIATE(PlayersOnlineResponse)
WEB_CONTRACT_INSTANTIATE(ServerStatusResponse)
WEB_CONTRACT_INSTANTIATE(UpdateSettingRequest)
WEB_CONTRACT_INSTANTIATE(WhitelistPlayerRequest)
WEB_CONTRACT_INSTANTIATE(std::vector<GamePlayerResponse>)

WEB_CONTRACT_INSTANTIATE(AuthMeResponse)
WEB_CONTRACT_INSTANTIATE(IdTokenClaims)
WEB_CONTRACT_INSTANTIATE(OidcTokenResponse)
WEB_CONTRACT_INSTANTIATE(SetupStatusResponse)
WEB_CONTRACT_INSTANTIATE(VerifyPinRequest)
WEB_CONTRACT_INSTANTIATE(UpdatePermissionsRequest)
WEB_CONTRACT_INSTANTIATE(UpdateSuperuserRequest)
WEB_CONTRACT_INSTANTIATE(UserResponse)
WEB_CONTRACT_INSTANTIATE(std::vector<UserResponse>)

template std::span<const platform::json::EnumName> web::contract::EnumMembers<GamePlayerSort>();
// The macro covers only Write and Read, so an enumeration whose members are listed through
// EnumMembers needs this line as well.
template std::span<const platform::json::EnumName> web::contract::EnumMembers<SortDirection>();
