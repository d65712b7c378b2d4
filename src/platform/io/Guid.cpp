/*
 * Makes GUIDs from random bytes, converts them to and from text and wire form, and hashes them. In
 * memory the bytes stay in text order, so parsing and formatting walk them straight through and
 * only the two wire conversions reorder. TryParse picks the form by trimmed length, or by a
 * leading brace for the X form. The small readers share a position that moves past what they
 * accept, and a failure in one of them ends the parse with no value.
 */
#include "platform/io/Guid.h"

#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

#include "platform/io/TextParsing.h"

namespace platform::io {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads exactly `digits` hex digits into the big-endian value of `out`.
bool ReadHex(std::string_view s, std::size_t& pos, std::size_t digits, std::uint8_t* out) {
  if (pos + digits > s.size()) return false;
  // Takes two digits per output byte, so `digits` must be even. On a bad digit `pos` stays where
  // it was, but `out` may already be partly written.
  for (std::size_t i = 0; i < digits; i += 2) {
    const int hi = HexDigitValue(s[pos + i]);
    const int lo = HexDigitValue(s[pos + i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  pos += digits;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "0x" then 1 to `maxDigits` hex digits, right-aligned into out[0..bytes).
bool ReadHexNumber(std::string_view s, std::size_t& pos, std::size_t bytes, std::uint8_t* out) {
  if (pos + 2 > s.size() || s[pos] != '0' || (s[pos + 1] != 'x' && s[pos + 1] != 'X')) return false;
  pos += 2;
  const std::size_t start = pos;
  while (pos < s.size() && HexDigitValue(s[pos]) >= 0) ++pos;
  const std::size_t count = pos - start;
  // At most two digits per byte are let through; the widest field here is 4 bytes, so the value
  // fits easily in 64 bits.
  if (count == 0 || count > bytes * 2) return false;
  std::uint64_t v = 0;
  for (std::size_t i = start; i < pos; ++i) v = v << 4 | static_cast<unsigned>(HexDigitValue(s[i]));
  // The lowest byte goes last, which pads short numbers on the left: 0x1F read into two bytes
  // gives 00 1F.
  for (std::size_t i = 0; i < bytes; ++i)
    out[bytes - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return true;
}

// Each number may have fewer digits than its field holds, but the punctuation is strict: a blank
// between the parts fails the parse.
std::optional<Guid> ParseX(std::string_view s) {
  // {0xXXXXXXXX,0xXXXX,0xXXXX,{0xXX,0xXX,0xXX,0xXX,0xXX,0xXX,0xXX,0xXX}}
  Guid g;
  std::size_t pos = 0;
  if (!Expect(s, pos, '{')) return std::nullopt;
  if (!ReadHexNumber(s, pos, 4, &g.bytes[0]) || !Expect(s, pos, ',')) return std::nullopt;
  if (!ReadHexNumber(s, pos, 2, &g.bytes[4]) || !Expect(s, pos, ',')) return std::nullopt;
  if (!ReadHexNumber(s, pos, 2, &g.bytes[6]) || !Expect(s, pos, ',')) return std::nullopt;
  if (!Expect(s, pos, '{')) return std::nullopt;
  for (int i = 0; i < 8; ++i) {
    if (!ReadHexNumber(s, pos, 1, &g.bytes[8 + i])) return std::nullopt;
    if (i < 7 && !Expect(s, pos, ',')) return std::nullopt;
  }
  if (!Expect(s, pos, '}') || !Expect(s, pos, '}') || pos != s.size()) return std::nullopt;
  return g;
}

}  // namespace

Guid Guid::NewGuid() {
  Guid g;
  if (RAND_bytes(g.bytes.data(), static_cast<int>(g.bytes.size())) != 1) {
    throw std::runtime_error("secure random generator failed");
  }
  // The high half of byte 6 is the first digit of the third text group, so that group always
  // starts with 4.
  g.bytes[6] = static_cast<std::uint8_t>((g.bytes[6] & 0x0F) | 0x40);
  // Forces the top two bits to 10, the standard variant: 0xFF becomes 0xBF, and the digit shown is
  // 8, 9, a or b.
  g.bytes[8] = static_cast<std::uint8_t>((g.bytes[8] & 0x3F) | 0x80);
  return g;
}

std::optional<Guid> Guid::TryParse(std::string_view text) {
  std::string_view s = Trim(text);
  Guid g;
  std::size_t pos = 0;
  if (s.size() == 32) {
    if (!ReadHex(s, pos, 32, g.bytes.data())) return std::nullopt;
    return g;
  }
  // Fills `g` as it goes, so after a failure `g` may be half written; the callers then return
  // nullopt and drop it.
  auto parseD = [&](std::string_view d) -> bool {
    std::size_t p = 0;
    return ReadHex(d, p, 8, &g.bytes[0]) && Expect(d, p, '-') && ReadHex(d, p, 4, &g.bytes[4]) &&
           Expect(d, p, '-') && ReadHex(d, p, 4, &g.bytes[6]) && Expect(d, p, '-') &&
           ReadHex(d, p, 4, &g.bytes[8]) && Expect(d, p, '-') && ReadHex(d, p, 12, &g.bytes[10]) &&
           p == d.size();
  };
  if (s.size() == 36) return parseD(s) ? std::optional<Guid>(g) : std::nullopt;
  if (s.size() == 38 &&
      ((s.front() == '{' && s.back() == '}') || (s.front() == '(' && s.back() == ')'))) {
    return parseD(s.substr(1, 36)) ? std::optional<Guid>(g) : std::nullopt;
  }
  // The shortest X text, with one digit per number, has 47 characters, so the length cases above
  // cannot catch one.
  if (!s.empty() && s.front() == '{') return ParseX(s);
  return std::nullopt;
}

// The reordering is its own inverse, so ToWireBytes uses the same index list: wire 33 22 11 00 55
// 44 77 66 becomes 00 11 22 33 44 55 66 77, and the last eight bytes keep their places.
Guid Guid::FromWireBytes(const std::uint8_t* b) {
  Guid g;
  g.bytes = {b[3], b[2], b[1],  b[0],  b[5],  b[4],  b[7],  b[6],
             b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
  return g;
}

void Guid::ToWireBytes(std::uint8_t* o) const {
  const auto& b = bytes;
  // The full result is built before the first store, so `o` may point at this GUID's own bytes.
  const std::uint8_t wire[16] = {b[3], b[2], b[1],  b[0],  b[5],  b[4],  b[7],  b[6],
                                 b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
  for (int i = 0; i < 16; ++i) o[i] = wire[i];
}

std::string Guid::ToStringN() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (int i = 0; i < 16; ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return s;
}

std::string Guid::ToString() const {
  const std::string n = ToStringN();
  return n.substr(0, 8) + "-" + n.substr(8, 4) + "-" + n.substr(12, 4) + "-" + n.substr(16, 4) +
         "-" + n.substr(20);
}

}  // namespace platform::io

std::size_t std::hash<platform::io::Guid>::operator()(const platform::io::Guid& g) const noexcept {
  std::uint64_t a = 0, b = 0;
  for (int i = 0; i < 8; ++i) a = a << 8 | g.bytes[i];
  for (int i = 8; i < 16; ++i) b = b << 8 | g.bytes[i];
  // Multiplying one half first keeps equal halves from cancelling out; a plain XOR would hash each
  // such GUID to zero.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
