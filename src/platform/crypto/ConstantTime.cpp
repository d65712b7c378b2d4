/*
 * Compares two byte ranges by handing equal-length input to OpenSSL's constant-time memory
 * comparison.
 */
#include "platform/crypto/ConstantTime.h"

#include <openssl/crypto.h>

namespace platform::crypto {

bool ConstantTimeEquals(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::crypto
