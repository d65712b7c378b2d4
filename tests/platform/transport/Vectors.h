/*
 * Holds sample packets as readable hex text, shared by the tests that include it; Hex turns a
 * listing into the bytes to send or compare, and WithFirstByte derives a variant while it is still
 * text.
 */
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace transport_test {

// Bytes from a hex listing such as "05 0d 00 00".
inline std::vector<std::uint8_t> Hex(const std::string& text) {
  // Each token gives one byte, so "0d" becomes 13 and empty text gives no bytes; stoul throws on a
  // token that does not start as a hex number.
  std::vector<std::uint8_t> bytes;
  std::istringstream in(text);
  std::string token;
  while (in >> token) bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
  return bytes;
}

// Reference vectors of the protocol description (connection time T, ticket, connect data).
inline constexpr std::int64_t kT = 638712345678901234;
inline const std::string kConnectData =
    "10 00 33 22 11 00 55 44 77 66 88 99 aa bb cc dd ee ff 00 00 00";
inline const std::string kTargetV4 = "02 00 23 5a 7f 00 00 01 00 00 00 00 00 00 00 00";
// Embeds kTargetV4 and ends with kConnectData, so a change to either must be repeated here.
inline const std::string kRequestV1 =
    "05 0d 00 00 00 f2 ef d8 8d 7e 29 dd 08 00 00 00 00 10 02 00 23 5a 7f 00 00 01 00 00 00 00 00 "
    "00 00 00 10 00 33 22 11 00 55 44 77 66 88 99 aa bb cc dd ee ff 00 00 00";
inline const std::string kRequestV6V1 =
    "05 0d 00 00 00 f2 ef d8 8d 7e 29 dd 08 00 00 00 00 1c 17 00 23 5a 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 10 00 33 22 11 00 55 44 77 66 88 99 aa bb cc dd "
    "ee ff 00 00 00";
inline const std::string kHandshakeV1 =
    "01 00 00 02 ff 10 00 cc dd ee ff aa bb 88 99 77 66 55 44 33 22 11 00 01 00 01 00 00 00 00 00 "
    "00 00";
// Differs from kHandshakeV1 in its first byte and in two bytes inserted after the fourth, so
// WithFirstByte alone cannot derive it.
inline const std::string kHandshakeV2 =
    "02 00 00 02 1d 00 ff 10 00 cc dd ee ff aa bb 88 99 77 66 55 44 33 22 11 00 01 00 01 00 00 00 "
    "00 00 00 00";

inline std::string WithFirstByte(const std::string& vector, const std::string& first) {
  // Drops two characters, not two bytes: "05 0d" with "06" gives "06 0d".
  return first + vector.substr(2);
}

}  // namespace transport_test
