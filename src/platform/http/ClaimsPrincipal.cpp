/*
 * Searches a principal's claims across its identities, in the order they were added. Anonymous
 * identities are searched too, so finding a claim does not show that the caller is authenticated.
 */
#include "platform/http/ClaimsPrincipal.h"

namespace platform::http {

bool ClaimsPrincipal::IsAuthenticated() const {
  for (const auto& identity : identities_) {
    if (identity.IsAuthenticated()) return true;
  }
  return false;
}

void ClaimsPrincipal::AddIdentities(const ClaimsPrincipal& other) {
  for (const auto& identity : other.identities_) identities_.push_back(identity);
}

// The pointer leads into this principal's own vectors: adding identities or destroying the
// principal can leave it dangling.
const Claim* ClaimsPrincipal::FindFirst(std::string_view type) const {
  for (const auto& identity : identities_) {
    for (const auto& claim : identity.Claims()) {
      if (claim.type == type) return &claim;
    }
  }
  return nullptr;
}

// Returns pointers under the same limits as FindFirst, and an empty vector when nothing matches.
std::vector<const Claim*> ClaimsPrincipal::FindAll(std::string_view type) const {
  std::vector<const Claim*> out;
  for (const auto& identity : identities_) {
    for (const auto& claim : identity.Claims()) {
      if (claim.type == type) out.push_back(&claim);
    }
  }
  return out;
}

bool ClaimsPrincipal::HasClaim(const std::function<bool(const Claim&)>& match) const {
  for (const auto& identity : identities_) {
    for (const auto& claim : identity.Claims()) {
      if (match(claim)) return true;
    }
  }
  return false;
}

}  // namespace platform::http
