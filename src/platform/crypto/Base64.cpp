/*
 * Converts bytes to Base64 text and back for the standard and the URL-safe alphabet. Both
 * directions share one routine each, and the public functions differ only in the alphabet or table
 * and the padding rule they pass. Decoding first settles the padding, then turns characters into
 * six-bit values by table and checks them all at the end. Malformed text gives std::nullopt, while
 * empty text decodes to an empty byte string.
 */
#include "platform/crypto/Base64.h"

#include <array>

namespace platform::crypto {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(ByteSpan data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Without
  // padding this can be slightly more than needed.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // A lone byte fills two characters, the second padded with four zero bits: 0x4D becomes 19 and
    // 16, "TQ".
    const std::uint32_t v = data[i] << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Each character's six bits, or kInvalid: one table read a character and one
// check a text, since a valid value never has the top bit set.
constexpr std::uint8_t kInvalid = 0xFF;
using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable Table(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr DecodeTable kStandardTable = Table(kStandard);
constexpr DecodeTable kUrlTable = Table(kUrl);

// `text` without padding; its length mod 4 must not be 1 and the bits after
// the last whole byte must be zero (one encoding per byte string).
std::optional<Bytes> DecodeUnpadded(std::string_view text, const DecodeTable& table) {
  const std::size_t rest = text.size() % 4;
  // One spare character carries six bits, too few for a byte.
  if (rest == 1) return std::nullopt;
  const std::size_t whole = text.size() / 4;
  // Two spare characters hold one more byte and three hold two, so 7 characters give 3 + 2 = 5
  // bytes.
  Bytes out(whole * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* to = out.data();
  std::uint8_t seen = 0;
  for (std::size_t q = 0; q < whole; ++q, in += 4, to += 3) {
    const std::uint8_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    // Collects the top bit of kInvalid without a branch per character. Bytes computed from a bad
    // character are written anyway but dropped with the buffer at the final check.
    seen |= a | b | c | d;
    const std::uint32_t v =
        std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | std::uint32_t{d};
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
  }
  std::uint8_t leftover = 0;
  if (rest == 2) {
    const std::uint8_t a = table[in[0]], b = table[in[1]];
    seen |= a | b;
    to[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
    // The low four bits of the second character belong to no byte. "TQ" leaves 0 and gives 0x4D;
    // "TR" would give the same byte but leaves 1 and is refused.
    leftover = b & 0x0F;
  } else if (rest == 3) {
    const std::uint8_t a = table[in[0]], b = table[in[1]], c = table[in[2]];
    seen |= a | b | c;
    to[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
    to[1] = static_cast<std::uint8_t>(b << 4 | c >> 2);
    leftover = c & 0x03;
  }
  if ((seen & 0x80) != 0 || leftover != 0) return std::nullopt;
  return out;
}

std::optional<Bytes> Decode(std::string_view text, const DecodeTable& table, bool padRequired) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Once there is any padding the full length must be a multiple of four, so "TQ==" passes and
  // "TQ=" fails. At most two '=' are stripped; a third stays in the text and fails as an invalid
  // character.
  if (padding > 0 || padRequired) {
    if (text.size() % 4 != 0) return std::nullopt;
  }
  return DecodeUnpadded(text.substr(0, text.size() - padding), table);
}

}  // namespace

std::string Base64Encode(ByteSpan data) { return Encode(data, kStandard, true); }

std::optional<Bytes> Base64Decode(std::string_view text) {
  return Decode(text, kStandardTable, true);
}

std::string Base64UrlEncode(ByteSpan data) { return Encode(data, kUrl, false); }

std::optional<Bytes> Base64UrlDecode(std::string_view text) {
  return Decode(text, kUrlTable, false);
}

}  // namespace platform::crypto
