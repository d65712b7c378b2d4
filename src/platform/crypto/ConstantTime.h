#pragma once

#include "platform/crypto/Bytes.h"

namespace platform::crypto {

// Equality whose running time depends only on the lengths, not on where the
// contents differ (for secrets: PINs, keys, password headers).
bool ConstantTimeEquals(ByteSpan a, ByteSpan b);

}  // namespace platform::crypto
