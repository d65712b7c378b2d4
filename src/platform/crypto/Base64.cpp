#include "platform/crypto/Base64.h"

#include <array>

namespace platform::crypto {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(ByteSpan data, const char* alphabet, bool pad) {
  std::string out;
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

std::array<int, 256> Table(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

// `text` without padding; its length mod 4 must not be 1 and the bits after
// the last whole byte must be zero (one encoding per byte string).
std::optional<Bytes> DecodeUnpadded(std::string_view text, const std::array<int, 256>& table) {
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<Bytes> Decode(std::string_view text, const std::array<int, 256>& table,
                            bool padRequired) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 0 || padRequired) {
    if (text.size() % 4 != 0) return std::nullopt;
  }
  return DecodeUnpadded(text.substr(0, text.size() - padding), table);
}

}  // namespace

std::string Base64Encode(ByteSpan data) { return Encode(data, kStandard, true); }

std::optional<Bytes> Base64Decode(std::string_view text) {
  static const auto table = Table(kStandard);
  return Decode(text, table, true);
}

std::string Base64UrlEncode(ByteSpan data) { return Encode(data, kUrl, false); }

std::optional<Bytes> Base64UrlDecode(std::string_view text) {
  static const auto table = Table(kUrl);
  return Decode(text, table, false);
}

}  // namespace platform::crypto
