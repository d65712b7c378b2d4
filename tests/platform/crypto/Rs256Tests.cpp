/*
 * Checks that RsaPublicKey, built from the two Base64url fields of a JWK, accepts genuine RS256
 * signatures and refuses altered ones, and that weak or unreadable keys are never built.
 * OpenSslSigner generates a key pair, exports the modulus and exponent as text and signs; the
 * tests pass that text to FromJwk and the signatures to VerifyRs256.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Rs256.h"

using namespace platform::crypto;

namespace {

// A key pair made by OpenSSL itself, and signatures made by OpenSSL's own
// signer, so the verifier is checked against an independent producer.
struct OpenSslSigner {
  // Owned by this struct and freed in its destructor, so do not copy a signer: both copies would
  // free the same key. Stays null if generation fails.
  EVP_PKEY* key = nullptr;
  explicit OpenSslSigner(unsigned bits) { key = EVP_RSA_gen(bits); }
  ~OpenSslSigner() { EVP_PKEY_free(key); }

  // Asks OpenSSL for the maximum size first by passing no output buffer, then signs and trims to
  // the size actually written. Returns empty bytes if the setup or the size query fails.
  Bytes Sign(std::string_view data, const char* digest = "SHA256") const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t size = 0;
    Bytes sig;
    if (EVP_DigestSignInit_ex(ctx, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
        EVP_DigestSign(ctx, nullptr, &size, AsBytes(data).data(), data.size()) == 1) {
      sig.resize(size);
      EVP_DigestSign(ctx, sig.data(), &size, AsBytes(data).data(), data.size());
      sig.resize(size);
    }
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  std::string Component(const char* name) const {
    // Starting from null makes OpenSSL allocate the number, so it has to be freed here.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    // BN_num_bytes gives the shortest length, so no leading zero byte is exported.
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    return Base64UrlEncode(bytes);
  }
};

}  // namespace

TEST(Rs256, VerifiesSignaturesFromAJwkAndRefusesTampering) {
  const OpenSslSigner signer(2048);
  ASSERT_NE(signer.key, nullptr);
  const std::string n = signer.Component(OSSL_PKEY_PARAM_RSA_N);
  const std::string e = signer.Component(OSSL_PKEY_PARAM_RSA_E);
  // The usual exponent 65537 is the bytes 01 00 01, which encode to "AQAB".
  EXPECT_EQ(e, "AQAB");
  auto key = RsaPublicKey::FromJwk(n, e);
  ASSERT_TRUE(key);

  const std::string data = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjMifQ";
  const Bytes sig = signer.Sign(data);
  EXPECT_TRUE(key->VerifyRs256(AsBytes(data), sig));
  EXPECT_FALSE(key->VerifyRs256(AsBytes(data + "x"), sig));
  Bytes bad = sig;
  bad[10] ^= 0x40;
  EXPECT_FALSE(key->VerifyRs256(AsBytes(data), bad));
  EXPECT_FALSE(key->VerifyRs256(AsBytes(data), Bytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(key->VerifyRs256(AsBytes(data), {}));
  // Signed with the right key over the right data but with SHA-384, so only the digest check can
  // refuse it.
  EXPECT_FALSE(key->VerifyRs256(AsBytes(data), signer.Sign(data, "SHA384")));

  const OpenSslSigner other(2048);
  EXPECT_FALSE(key->VerifyRs256(AsBytes(data), other.Sign(data)));
}

TEST(Rs256, RefusesKeysThatDoNotDecodeOrAreTooWeak) {
  EXPECT_FALSE(RsaPublicKey::FromJwk("not base64!", "AQAB"));
  EXPECT_FALSE(RsaPublicKey::FromJwk("", "AQAB"));
  const OpenSslSigner small(1024);
  // This modulus decodes properly; its 1024 bits are the reason for refusal.
  EXPECT_FALSE(RsaPublicKey::FromJwk(small.Component(OSSL_PKEY_PARAM_RSA_N), "AQAB"));
  const OpenSslSigner good(2048);
  EXPECT_FALSE(RsaPublicKey::FromJwk(good.Component(OSSL_PKEY_PARAM_RSA_N), "AQ"));  // e = 1
  // Decodes to the bytes 00 01, so the exponent is 1 again behind a leading zero. A check on byte
  // length alone would miss it.
  EXPECT_FALSE(RsaPublicKey::FromJwk(good.Component(OSSL_PKEY_PARAM_RSA_N), "AAE="));
}
