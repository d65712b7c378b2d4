#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

inline constexpr std::string_view kLocalAuthority = "LOCAL AUTHORITY";

struct Claim {
  std::string type;
  std::string value;
  std::string issuer{kLocalAuthority};
};

// One identity: who vouched for the caller (the authentication type) and what
// it said about them. An identity without an authentication type is anonymous.
class ClaimsIdentity {
 public:
  ClaimsIdentity() = default;
  explicit ClaimsIdentity(std::string authenticationType, std::vector<Claim> claims = {},
                          std::string nameClaimType = {})
      : authenticationType_(std::move(authenticationType)),
        nameClaimType_(std::move(nameClaimType)),
        claims_(std::move(claims)) {}

  const std::string& AuthenticationType() const { return authenticationType_; }
  bool IsAuthenticated() const { return !authenticationType_.empty(); }
  const std::string& NameClaimType() const { return nameClaimType_; }
  const std::vector<Claim>& Claims() const { return claims_; }
  void AddClaim(Claim claim) { claims_.push_back(std::move(claim)); }

 private:
  std::string authenticationType_;
  std::string nameClaimType_;
  std::vector<Claim> claims_;
};

// The caller of a request: zero or more identities. Anonymous when none of
// them is authenticated.
class ClaimsPrincipal {
 public:
  ClaimsPrincipal() = default;
  explicit ClaimsPrincipal(ClaimsIdentity identity) { identities_.push_back(std::move(identity)); }

  bool IsAuthenticated() const;
  const std::vector<ClaimsIdentity>& Identities() const { return identities_; }
  void AddIdentity(ClaimsIdentity identity) { identities_.push_back(std::move(identity)); }
  void AddIdentities(const ClaimsPrincipal& other);

  // Claim types compare exactly here; callers that want case-insensitive types
  // use HasClaim with their own predicate.
  const Claim* FindFirst(std::string_view type) const;
  std::vector<const Claim*> FindAll(std::string_view type) const;
  bool HasClaim(const std::function<bool(const Claim&)>& match) const;

 private:
  std::vector<ClaimsIdentity> identities_;
};

}  // namespace platform::http
