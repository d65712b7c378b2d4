/*
 * Tests the parts of a sign-in one by one: the store of pending login attempts, the per-source
 * slots, the client's address building and answer parsing, and the claim checks on an ID token.
 * The store tests share a fixture whose clock moves only when a test advances it, so lifetimes and
 * evictions are checked to the second without waiting. An attempt comes from Generate and is spent
 * by Retrieve, so many checks also change what the store holds and their order matters. The token
 * tests pass in their own current time instead of using a clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Bytes.h"
#include "support/ManualClock.h"
#include "web/account/IdToken.h"
#include "web/account/OidcClient.h"
#include "web/account/PkceStateStore.h"
#include "web/account/SourceSlots.h"

namespace web::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Padding with '=' fails, but an empty text passes, so callers check the length as well. The cast
// is needed because std::isalnum is undefined for negative char values.
bool IsBase64UrlText(const std::string& text) {
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

class PkceStateStoreTest : public ::testing::Test {
 protected:
  // Declared before the store, which takes it in its constructor. It starts well past the epoch,
  // so times before "now" remain ordinary positive ones.
  test_support::ManualClock clock{Clock::time_point{} + std::chrono::hours(500000)};
  account::PkceStateStore store{clock};
};

TEST_F(PkceStateStoreTest, AttemptsAreRandomUrlSafeAndTheChallengeIsTheVerifiersDigest) {
  const auto a = store.Generate();
  const auto b = store.Generate();
  for (const auto* text : {&a.State, &a.CodeVerifier, &a.CodeChallenge, &a.BrowserBinding}) {
    // 32 bytes make 43 characters of unpadded Base64url: 256 bits at 6 bits each is 42.67, rounded
    // up.
    EXPECT_EQ(text->size(), 43u);
    EXPECT_TRUE(IsBase64UrlText(*text)) << *text;
  }
  EXPECT_NE(a.State, b.State);
  EXPECT_NE(a.State, a.CodeVerifier);
  EXPECT_NE(a.BrowserBinding, b.BrowserBinding);
  // RFC 7636, appendix B.
  EXPECT_EQ(
      account::PkceStateStore::ComputeCodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The fixed vector above pins the digest function; this ties the challenge that Generate hands
  // out to the same function.
  EXPECT_EQ(a.CodeChallenge, account::PkceStateStore::ComputeCodeChallenge(a.CodeVerifier));
}

TEST_F(PkceStateStoreTest, AStateIsUsedOnceAndLivesExactlyTenMinutes) {
  const auto once = store.Generate();
  const auto retrieved = store.Retrieve(once.State, once.BrowserBinding);
  ASSERT_TRUE(retrieved);
  EXPECT_EQ(retrieved->CodeVerifier, once.CodeVerifier);
  EXPECT_EQ(retrieved->BrowserBinding, once.BrowserBinding);
  // Exact equality holds because the clock has not moved since Generate.
  EXPECT_EQ(retrieved->CreatedAt, clock.UtcNow());
  // The first Retrieve consumed the attempt, so even the right state and binding find nothing now.
  EXPECT_FALSE(store.Retrieve(once.State, once.BrowserBinding));
  EXPECT_FALSE(store.Retrieve("never-issued", once.BrowserBinding));
  EXPECT_FALSE(store.Retrieve("", ""));

  const auto onTime = store.Generate();
  const auto late = store.Generate();
  // The limit is inclusive: an age of exactly 10 minutes still passes, 10 minutes and 1 second
  // does not. Two attempts are needed because the successful Retrieve uses one up.
  clock.Advance(10min);
  EXPECT_TRUE(store.Retrieve(onTime.State, onTime.BrowserBinding));
  clock.Advance(1s);
  EXPECT_FALSE(store.Retrieve(late.State, late.BrowserBinding));
}

TEST_F(PkceStateStoreTest, ExpiredAttemptsAreSweptAndTheStoreIsBounded) {
  for (int i = 0; i < 10; ++i) store.Generate();
  clock.Advance(10min + 1s);
  const auto fresh = store.Generate();
  // All ten earlier attempts are past their lifetime, so only the one just made is counted.
  EXPECT_EQ(store.Count(), 1u);

  const auto oldest = fresh;
  // Sets `fresh` apart as the single oldest attempt, so that the eviction below has one clear
  // candidate.
  clock.Advance(1s);
  // One attempt per source, so only the store's own bound applies.
  for (std::size_t i = 1; i < account::kMaxPendingLogins; ++i)
    store.Generate("10.0." + std::to_string(i));
  // `fresh` plus the kMaxPendingLogins - 1 attempts of the loop, which starts at 1, fill the store
  // exactly.
  EXPECT_EQ(store.Count(), account::kMaxPendingLogins);
  clock.Advance(1s);
  const auto newest = store.Generate("10.1.0.0");
  EXPECT_EQ(store.Count(), account::kMaxPendingLogins);
  // No source in the full store held more than one attempt, so age decided and the oldest made
  // room for the newest.
  EXPECT_FALSE(store.Retrieve(oldest.State, oldest.BrowserBinding));
  EXPECT_TRUE(store.Retrieve(newest.State, newest.BrowserBinding));
}

// Regression: 4,096 logins from one caller used to push every other pending
// sign-in out of the store. A source now loses only its own oldest attempts,
// and a full store takes room from the source holding most.
TEST_F(PkceStateStoreTest, OneSourcesFloodNeverEvictsAnotherSourcesSignIn) {
  const auto genuine = store.Generate("192.0.2.7");
  const auto firstOfFlood = store.Generate("198.51.100.1");
  for (std::size_t i = 0; i < account::kMaxPendingLogins + 100; ++i) store.Generate("198.51.100.1");
  // One genuine attempt plus the flooding source's full allowance; its further attempts replaced
  // its own older ones.
  EXPECT_EQ(store.Count(), 1 + account::kMaxPendingLoginsPerSource);
  EXPECT_FALSE(store.Retrieve(firstOfFlood.State, firstOfFlood.BrowserBinding));
  EXPECT_TRUE(store.Retrieve(genuine.State, genuine.BrowserBinding));

  // The whole store full of many sources: the one holding most gives way.
  const auto patient = store.Generate("192.0.2.8");
  // Runs on Count instead of a fixed number because the flooding source's remaining attempts
  // already take up part of the store. Each new source adds just one attempt.
  for (std::size_t i = 0; store.Count() < account::kMaxPendingLogins; ++i)
    store.Generate("203.0.113." + std::to_string(i));
  // The clock has stood still throughout, so age cannot single out a victim. The flooding source
  // holds its whole allowance while the others hold one each, so the room comes from it and
  // `patient` survives.
  const auto newcomer = store.Generate("192.0.2.9");
  EXPECT_EQ(store.Count(), account::kMaxPendingLogins);
  EXPECT_TRUE(store.Retrieve(patient.State, patient.BrowserBinding));
  EXPECT_TRUE(store.Retrieve(newcomer.State, newcomer.BrowserBinding));
}

// A browser keeps its binding while it has attempts pending: each of them is
// consumed only with that binding, the browser's oldest gives way past its
// bound, and once none is left (used or expired) the binding is drawn anew.
TEST_F(PkceStateStoreTest, ABrowsersBindingServesItsPendingAttemptsOnly) {
  const auto first = store.Generate("192.0.2.1");
  const auto second = store.Generate("192.0.2.1", first.BrowserBinding);
  EXPECT_EQ(second.BrowserBinding, first.BrowserBinding);
  // A binding the store has not drawn is not adopted; the attempt gets a new one instead.
  EXPECT_NE(store.Generate("192.0.2.1", "never-drawn").BrowserBinding, "never-drawn");
  // A wrong binding fails without using the attempt up, which is why the next line can still
  // retrieve it.
  EXPECT_FALSE(store.Retrieve(first.State, "never-drawn"));
  EXPECT_TRUE(store.Retrieve(first.State, first.BrowserBinding));
  EXPECT_TRUE(store.HasPending(first.BrowserBinding));
  EXPECT_TRUE(store.Retrieve(second.State, first.BrowserBinding));
  EXPECT_FALSE(store.HasPending(first.BrowserBinding));
  EXPECT_NE(store.Generate("192.0.2.1", first.BrowserBinding).BrowserBinding, first.BrowserBinding);

  std::vector<account::PkceStateStore::LoginAttempt> tabs{store.Generate("192.0.2.2")};
  // With the first attempt this makes kMaxPendingLoginsPerBrowser + 1 under one binding, one too
  // many, so the front one is dropped.
  for (std::size_t i = 1; i <= account::kMaxPendingLoginsPerBrowser; ++i)
    tabs.push_back(store.Generate("192.0.2.2", tabs.front().BrowserBinding));
  EXPECT_FALSE(store.Retrieve(tabs.front().State, tabs.front().BrowserBinding));
  EXPECT_TRUE(store.Retrieve(tabs.back().State, tabs.front().BrowserBinding));
  // Here the attempts left over run out by age, whereas above they were used up; both ways end the
  // life of the binding.
  clock.Advance(10min + 1s);
  EXPECT_NE(store.Generate("192.0.2.2", tabs.front().BrowserBinding).BrowserBinding,
            tabs.front().BrowserBinding);
}

// Callbacks in flight are bounded per source: one source's fifth is refused
// while another source still gets its own, and a slot comes back when its
// call ends (the table then forgets the source).
TEST(SourceSlotsTest, EachSourceHasItsOwnFewSlots) {
  account::SourceSlots slots(4);
  // The vector owns the slots: destroying an element gives its slot back.
  std::vector<account::SourceSlots::Slot> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(slots.TryTake("10.0.0.1"));
    EXPECT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(slots.TryTake("10.0.0.1"));
  // This slot is a temporary, returned at the end of the statement.
  EXPECT_TRUE(slots.TryTake("10.0.0.2"));
  held.pop_back();
  EXPECT_TRUE(slots.TryTake("10.0.0.1"));
  held.clear();
  // Checking the last is enough: had any earlier slot, including the temporary taken before the
  // clear, not been returned, the fourth would be refused.
  for (int i = 0; i < 4; ++i) held.push_back(slots.TryTake("10.0.0.1"));
  EXPECT_TRUE(held.back());
}

TEST(OidcClientTest, AuthorizeAddressEscapesEveryValueInItsOrder) {
  host::SsoOptions options;
  options.Authority = "https://sso.example";
  options.ClientId = "admin panel";
  const account::OidcClient client(options);
  // Comparing the whole string fixes the parameter order too. A space must become %20, not '+',
  // while '-' and '_' stay as they are.
  EXPECT_EQ(client.BuildAuthorizeUrl("http://127.0.0.1:5000/api/auth/callback", "st-_8", "ch/+="),
            "https://sso.example/connect/authorize?client_id=admin%20panel"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fapi%2Fauth%2Fcallback"
            "&response_type=code&scope=openid%20profile&state=st-_8"
            "&code_challenge=ch%2F%2B%3D&code_challenge_method=S256");
  // The é turns into two escapes because its UTF-8 form is two bytes, C3 and A9.
  EXPECT_EQ(account::EscapeDataString("a.b~c_d-e é&"), "a.b~c_d-e%20%C3%A9%26");
}

TEST(OidcClientTest, TokenAnswersThatAreNotTheRecordReadAsNone) {
  EXPECT_FALSE(account::ReadTokenResponse("null"));
  EXPECT_FALSE(account::ReadTokenResponse("<html>502</html>"));
  EXPECT_FALSE(account::ReadTokenResponse(R"("text")"));
  EXPECT_FALSE(account::ReadTokenResponse(R"({"id_token":5})"));
  // A null error and an unknown member do not spoil an otherwise usable answer.
  const auto ok = account::ReadTokenResponse(R"({"id_token":"a.b.c","error":null,"other":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->IdToken, "a.b.c");
}

TEST(OidcClientTest, AnAuthorityThatIsNotHttpsIsNeverAsked) {
  host::SsoOptions options;
  options.Authority = "http://127.0.0.1:1";
  const account::OidcClient client(options);
  EXPECT_FALSE(client.ExchangeCodeAsync("code", "http://x/api/auth/callback", "verifier"));
}

// Takes the payload as raw JSON so that tests can leave claims out or give them the wrong type.
// The signature part after the last dot is empty.
std::string Token(const std::string& payloadJson) {
  return "eyJhbGciOiJub25lIn0." +
         platform::crypto::Base64UrlEncode(platform::crypto::AsBytes(payloadJson)) + ".";
}

TEST(IdTokenTest, IssuerAudienceAndExpiryAreChecked) {
  const auto now = Clock::time_point{} + std::chrono::seconds(2'000'000'000);
  // The expected issuer ends in a slash and the token's does not; they must still match.
  const account::IdTokenExpectations expected{"https://sso.example/", "admin-panel", now};
  const auto valid = Token(
      R"({"iss":"https://sso.example","aud":"admin-panel","exp":2000000100,"sub":"S","name":"N"})");
  // The unqualified call is found through the namespace of `expected`, by argument-dependent
  // lookup.
  const auto claims = ReadIdToken(valid, expected);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Sub, "S");
  EXPECT_EQ(claims->Name, "N");
  EXPECT_FALSE(claims->Picture);
  // Expired beyond the skew; within it still accepted.
  EXPECT_FALSE(ReadIdToken(
      Token(R"({"iss":"https://sso.example","aud":"admin-panel","exp":1999999699})"), expected));
  // With now at 2000000000, this token expired 299 seconds ago and the refused one before it 301,
  // so the skew ends around 300 seconds. Neither carries sub or name, so those are not required.
  EXPECT_TRUE(ReadIdToken(
      Token(R"({"iss":"https://sso.example","aud":"admin-panel","exp":1999999701})"), expected));
  // The time lies in the future, but exp must be a number, not a string.
  EXPECT_FALSE(ReadIdToken(
      Token(R"({"iss":"https://sso.example","aud":"admin-panel","exp":"2000000100"})"), expected));
  // The expected issuer is only a prefix of this one, so a prefix match would not do.
  EXPECT_FALSE(ReadIdToken(
      Token(R"({"iss":"https://sso.example.evil","aud":"admin-panel","exp":2000000100})"),
      expected));
  EXPECT_FALSE(ReadIdToken(
      Token(R"({"iss":"https://sso.example","aud":["other"],"exp":2000000100})"), expected));
  EXPECT_FALSE(ReadIdToken(std::string(account::kMaxIdTokenChars + 1, 'a'), expected));
}

}  // namespace
}  // namespace web::service
