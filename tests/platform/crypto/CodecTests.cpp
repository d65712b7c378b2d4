/*
 * Checks the Base64 codecs and AES-256-GCM sealing against published vectors, then against damaged
 * input. Encoders are compared with fixed text and decoders must return the original bytes or an
 * empty optional. Sealed messages are a single buffer of nonce, ciphertext and tag, which the GCM
 * tests build, open and corrupt byte by byte. FromHex and Text convert between test literals and
 * Bytes.
 */
#include <gtest/gtest.h>

#include "platform/crypto/Aes256Gcm.h"
#include "platform/crypto/Base64.h"

using namespace platform::crypto;

namespace {
// Reads two digits per byte and drops an odd last digit. The condition is written i + 1 < size
// because size() - 1 would wrap around for an empty string.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
std::string Text(const Bytes& b) { return {b.begin(), b.end()}; }
}  // namespace

// RFC 4648 section 10.
TEST(Base64, RfcVectorsRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(AsBytes(plain)), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(Text(*decoded), plain);
    std::string url = encoded;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(Base64UrlEncode(AsBytes(plain)), url);
    EXPECT_EQ(Text(*Base64UrlDecode(url)), plain);
    // The URL decoder takes padded text as well as unpadded, although the encoder never pads.
    EXPECT_EQ(Text(*Base64UrlDecode(encoded)), plain);
  }
  // These bytes split into the 6-bit groups 62, 63, 63, 62, the two values on which the standard
  // and URL alphabets differ.
  const Bytes high = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(Base64Encode(high), "+//+");
  EXPECT_EQ(Base64UrlEncode(high), "-__-");
}

TEST(Base64, RefusesBadInput) {
  // "Zh==" has stray bits after its only byte: a lenient decoder would return "f" for it, just as
  // for "Zg==". Refusing it keeps one encoding per value.
  for (auto bad : {"Zg", "Zg=", "Zm9v=", "Zh==", "Zm9vY", "Zm 9v", "Zm9v\n", "-__-",
                   "Zg==Zg==", "====", "Z===", "Zm9v\x80"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // The URL decoder refuses the standard alphabet's symbols and partial padding: "Zg=" needs two
  // signs or none.
  for (auto bad : {"+//+", "Zh", "Zm9vY", "Zg=", "Zm9v="})
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
}

TEST(Base64, ArbitraryInputNeverBreaksTheDecoders) {
  // Fixed seed: the same inputs on every run.
  std::uint32_t state = 12345;
  // A linear congruential generator that relies on unsigned wrap-around. It returns the high 16
  // bits, since the low bits of such generators repeat after short cycles.
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  // Mixes symbols of both alphabets with padding, blanks, a newline and a non-ASCII byte, so that
  // both accepted and refused texts can turn up.
  const std::string alphabet = "ABCxyz019+/-_=\n %\x80";
  for (int i = 0; i < 5000; ++i) {
    std::string text(next() % 24, 'A');
    for (auto& c : text) c = alphabet[next() % alphabet.size()];
    if (auto d = Base64Decode(text)) {
      // Whatever is accepted must encode back to the very same text, which catches a decoder that
      // tolerates stray bits or skips characters.
      EXPECT_EQ(Base64Encode(*d), text);
    }
    if (auto d = Base64UrlDecode(text)) {
      // Padding is optional on input here, so it is removed before the comparison.
      std::string unpadded = text;
      while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
      EXPECT_EQ(Base64UrlEncode(*d), unpadded);
    }
  }
}

// The published GCM test cases 13 to 15 (AES-256).
TEST(AesGcm, KnownAnswers) {
  struct Case {
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher;
    const char* tag;
  };
  const std::vector<Case> cases = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a"
       "6b525"
       "b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568"
       "28838"
       "c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    AesKey key{};
    const Bytes k = FromHex(c.key);
    // The copy has no bounds check, so a case's key must not decode to more bytes than AesKey
    // holds.
    std::copy(k.begin(), k.end(), key.begin());
    const Bytes sealed = AesGcmSealWithNonce(key, FromHex(c.iv), FromHex(c.plain), {});
    // Pins the layout of the sealed buffer as nonce, then ciphertext, then tag; data sealed
    // earlier could not be opened if it changed.
    EXPECT_EQ(sealed, [&] {
      Bytes expect = FromHex(c.iv);
      for (auto b : FromHex(c.cipher)) expect.push_back(b);
      for (auto b : FromHex(c.tag)) expect.push_back(b);
      return expect;
    }());
    auto opened = AesGcmOpen(key, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, FromHex(c.plain));
  }
}

TEST(AesGcm, AnyTamperIsRefused) {
  const AesKey key = NewAesKey();
  const std::string aad = "cookie-v1";
  const Bytes sealed = AesGcmSeal(key, AsBytes("user=42;stamp=abc"), AsBytes(aad));
  // The text is 17 bytes long, and GCM ciphertext is as long as its plaintext.
  ASSERT_EQ(sealed.size(), kGcmNonceSize + 17 + kGcmTagSize);
  EXPECT_EQ(Text(*AesGcmOpen(key, sealed, AsBytes(aad))), "user=42;stamp=abc");
  EXPECT_NE(AesGcmSeal(key, AsBytes("x")), AesGcmSeal(key, AsBytes("x")));  // fresh nonces
  // Flips one bit in each byte in turn, which covers the nonce, the ciphertext and the tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(AesGcmOpen(key, bad, AsBytes(aad))) << "byte " << i;
  }
  // The associated data is not part of the sealed buffer, yet opening must fail unless the caller
  // supplies the same bytes.
  EXPECT_FALSE(AesGcmOpen(key, sealed, AsBytes("cookie-v2")));
  EXPECT_FALSE(AesGcmOpen(NewAesKey(), sealed, AsBytes(aad)));
  EXPECT_FALSE(AesGcmOpen(key, Bytes(sealed.begin(), sealed.end() - 1), AsBytes(aad)));
  // An empty plaintext seals to exactly nonce plus tag, so a buffer one byte shorter cannot hold a
  // message.
  EXPECT_FALSE(AesGcmOpen(key, Bytes(kGcmNonceSize + kGcmTagSize - 1, 0)));
  EXPECT_FALSE(AesGcmOpen(key, {}));
}
