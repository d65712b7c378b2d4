/*
 * Checks the digests, HMAC, hex output, constant-time comparison and random helpers. Hash results
 * are compared with published answers, and the incremental Hasher is then held to the same results
 * when fed in pieces. Random output has no fixed answer, so those tests check range, size and
 * spread instead.
 */
#include <gtest/gtest.h>

#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Hash.h"
#include "platform/crypto/Random.h"

using namespace platform::crypto;

namespace {
// Takes two hex digits per byte; used below to check that ToHex reverses it.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
}  // namespace

// FIPS 180-2 / RFC 1321 / RFC 4231 known answers.
TEST(Hash, KnownVectors) {
  EXPECT_EQ(Sha256Hex(AsBytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(AsBytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(AsBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Md5Hex(AsBytes("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex(AsBytes("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex(AsBytes("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(ToHexUpper(Md5(AsBytes("abc"))), "900150983CD24FB0D6963F7D28E17F72");

  const Bytes key1(20, 0x0b);
  EXPECT_EQ(ToHex(HmacSha256(key1, AsBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(ToHex(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Hash, IncrementalEqualsOneShot) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  for (auto algorithm : {HashAlgorithm::Sha256, HashAlgorithm::Md5}) {
    Hasher h(algorithm);
    // The 43 characters go in as eight pieces of 5 and one of 3; substr shortens the last piece by
    // itself.
    for (std::size_t i = 0; i < text.size(); i += 5)
      h.Update(AsBytes(std::string_view(text).substr(i, 5)));
    const Bytes digest = h.Finish();
    if (algorithm == HashAlgorithm::Md5) {
      EXPECT_EQ(ToHex(digest), "9e107d9d372bb6826bd81d3542a419d6");
    } else {
      // The one-shot function serves as the reference here because KnownVectors already ties it to
      // published digests.
      EXPECT_EQ(ToHex(digest), Sha256Hex(AsBytes(text)));
    }
    // Finish ends the hasher's life: later input must throw rather than start or extend a digest.
    EXPECT_THROW(h.Update(AsBytes("x")), std::logic_error);
  }
  // The leading zero byte must keep both of its digits.
  EXPECT_EQ(ToHex(FromHex("00ff10")), "00ff10");
}

TEST(ConstantTime, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEquals(AsBytes(""), AsBytes("")));
  EXPECT_TRUE(ConstantTimeEquals(AsBytes("123456"), AsBytes("123456")));
  EXPECT_FALSE(ConstantTimeEquals(AsBytes("123456"), AsBytes("123457")));
  // The shorter input is a prefix of the longer, so comparing only the common length would wrongly
  // report a match.
  EXPECT_FALSE(ConstantTimeEquals(AsBytes("12345"), AsBytes("123456")));
}

TEST(Random, UniformStaysInRangeAndReachesEveryValue) {
  // The bound is exclusive: 0 leaves no possible result and throws, and 1 leaves only 0.
  EXPECT_THROW(RandomUniform(0), std::invalid_argument);
  EXPECT_EQ(RandomUniform(1), 0u);
  std::array<int, 6> seen{};
  // 600 draws miss one of six values with probability about 6 * (5/6)^600.
  for (int i = 0; i < 600; ++i) {
    const auto v = RandomUniform(6);
    // This must stop the test, not just record a failure, because v is used as an index into the
    // six counters next.
    ASSERT_LT(v, 6u);
    ++seen[v];
  }
  for (int count : seen) EXPECT_GT(count, 0);
  const auto big = RandomUniform(std::numeric_limits<std::uint64_t>::max());
  EXPECT_LT(big, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(RandomBytes(33).size(), 33u);
  // Two independent 32-byte draws coincide with probability 2^-256, so equality means the
  // generator is repeating itself.
  EXPECT_NE(RandomBytes(32), RandomBytes(32));
}
