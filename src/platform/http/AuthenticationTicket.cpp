/*
 * Turns an authentication ticket into opaque cookie text and back, and keeps the key that seals
 * it. Protect writes the ticket as compact JSON, seals it and encodes the result; Unprotect undoes
 * these steps in reverse and checks the shape of what it finds, so the two must agree on the short
 * member names and on the order of the values in a claim. Issue and expiry times travel as text
 * among the ticket's properties, and opening a ticket does not compare them with the clock.
 * LoadOrCreateKeyFile returns the same key on later runs, without which tickets sealed earlier
 * would no longer open.
 */
#include "platform/http/AuthenticationTicket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <stdexcept>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Random.h"
#include "platform/http/Cookies.h"

namespace platform::http {
namespace json = boost::json;
namespace {

// Protect writes this number and Unprotect demands it, so changing it stops all tickets sealed
// before from opening.
constexpr int kTicketFormat = 1;
// Room for the parsed document of a usual ticket (a few claims).
constexpr std::size_t kTicketDocumentBytes = 4096;

// A missing member and one that is not a string both give nullopt, so callers that fall back to ""
// cannot tell them apart.
std::optional<std::string> StringAt(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> AuthenticationTicket::Issued() const {
  const auto it = properties.find(kIssuedProperty);
  return it == properties.end() ? std::nullopt : ParseHttpDate(it->second);
}

std::optional<std::chrono::system_clock::time_point> AuthenticationTicket::Expires() const {
  const auto it = properties.find(kExpiresProperty);
  return it == properties.end() ? std::nullopt : ParseHttpDate(it->second);
}

// The text has whole seconds only, so Issued returns the time without the fraction passed in here.
void AuthenticationTicket::SetIssued(std::chrono::system_clock::time_point t) {
  properties[std::string(kIssuedProperty)] = FormatHttpDate(t);
}

void AuthenticationTicket::SetExpires(std::chrono::system_clock::time_point t) {
  properties[std::string(kExpiresProperty)] = FormatHttpDate(t);
}

TicketProtector::TicketProtector(platform::crypto::AesKey key, std::string purpose)
    : key_(key), purpose_(std::move(purpose)) {}

std::string TicketProtector::Protect(const AuthenticationTicket& ticket) const {
  json::object root;
  root["v"] = kTicketFormat;
  root["s"] = ticket.scheme;
  json::object props;
  for (const auto& [k, v] : ticket.properties) props[k] = v;
  root["p"] = std::move(props);
  json::array identities;
  for (const auto& identity : ticket.principal.Identities()) {
    json::object id;
    id["a"] = identity.AuthenticationType();
    id["n"] = identity.NameClaimType();
    // Type, value and issuer are told apart by position alone; Unprotect reads them back in this
    // order.
    json::array claims;
    for (const auto& c : identity.Claims())
      claims.push_back(json::array{c.type, c.value, c.issuer});
    id["c"] = std::move(claims);
    identities.push_back(std::move(id));
  }
  root["i"] = std::move(identities);
  const std::string text = json::serialize(root);
  // The purpose is not part of the sealed text: whoever opens it has to supply the same one.
  const auto sealed = platform::crypto::AesGcmSeal(key_, platform::crypto::AsBytes(text),
                                                   platform::crypto::AsBytes(purpose_));
  return platform::crypto::Base64UrlEncode(sealed);
}

std::optional<AuthenticationTicket> TicketProtector::Unprotect(std::string_view text) const {
  // Checked before any decoding. Four characters carry three bytes, so 8192 characters bound the
  // sealed data to 6144 bytes.
  if (text.empty() || text.size() > kMaxProtectedTicketChars) return std::nullopt;
  const auto sealed = platform::crypto::Base64UrlDecode(text);
  if (!sealed) return std::nullopt;
  const auto plain =
      platform::crypto::AesGcmOpen(key_, *sealed, platform::crypto::AsBytes(purpose_));
  if (!plain) return std::nullopt;
  // The document lives only while the ticket is copied out of it: its nodes
  // come from one block on the stack (more from the heap only for a large
  // ticket), not one allocation each.
  std::array<unsigned char, kTicketDocumentBytes> storage;
  // Declared before the parsed value and so destroyed after it. Strings are copied into
  // std::string below, as nothing in the returned ticket may point into this memory.
  json::monotonic_resource resource(storage.data(), storage.size());
  boost::system::error_code ec;
  const auto value = json::parse(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()), ec, &resource);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& root = value.as_object();
  const auto* version = root.if_contains("v");
  // The number 1 parses as an int64; "1" or 1.0 is another kind of value and is refused.
  if (version == nullptr || !version->is_int64() || version->as_int64() != kTicketFormat)
    return std::nullopt;
  AuthenticationTicket ticket;
  ticket.scheme = StringAt(root, "s").value_or("");
  // Without a "p" object the properties stay empty, but a single value in it that is not a string
  // refuses the whole ticket.
  if (const auto* props = root.if_contains("p"); props != nullptr && props->is_object()) {
    for (const auto& [k, v] : props->as_object()) {
      if (!v.is_string()) return std::nullopt;
      ticket.properties[std::string(k)] = std::string(v.as_string());
    }
  }
  const auto* ids = root.if_contains("i");
  if (ids == nullptr || !ids->is_array()) return std::nullopt;
  // Counts over all identities together: with two identities of 200 claims each, the 57th claim of
  // the second is number 257 and refuses the ticket.
  std::size_t claimCount = 0;
  for (const auto& idValue : ids->as_array()) {
    if (!idValue.is_object()) return std::nullopt;
    const auto& id = idValue.as_object();
    const auto* claims = id.if_contains("c");
    if (claims == nullptr || !claims->is_array()) return std::nullopt;
    // A missing "a" leaves the authentication type empty, which makes the identity anonymous
    // rather than refusing the ticket.
    ClaimsIdentity identity(StringAt(id, "a").value_or(""), {}, StringAt(id, "n").value_or(""));
    for (const auto& c : claims->as_array()) {
      if (++claimCount > kMaxTicketClaims || !c.is_array() || c.as_array().size() != 3)
        return std::nullopt;
      const auto& triple = c.as_array();
      if (!triple[0].is_string() || !triple[1].is_string() || !triple[2].is_string())
        return std::nullopt;
      identity.AddClaim({std::string(triple[0].as_string()), std::string(triple[1].as_string()),
                         std::string(triple[2].as_string())});
    }
    ticket.principal.AddIdentity(std::move(identity));
  }
  return ticket;
}

platform::crypto::AesKey LoadOrCreateKeyFile(const std::filesystem::path& file) {
  platform::crypto::AesKey key{};
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; that error
  // is not ENOENT, so it ends in the throw below and not in a new key.
  const int existing = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (existing >= 0) {
    struct stat st {};
    const bool ok = ::fstat(existing, &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_size == static_cast<off_t>(key.size());
    ::fchmod(existing, S_IRUSR | S_IWUSR);
    const auto n = ok ? ::read(existing, key.data(), key.size()) : -1;
    ::close(existing);
    if (!ok || n != static_cast<ssize_t>(key.size())) {
      throw std::runtime_error(
          fmt::format("key file {} is not a {}-byte key", file.string(), key.size()));
    }
    return key;
  }
  // Only a file that does not exist leads to a new key. After another error, such as a denied
  // permission, a key may well be there, and replacing it would make its tickets unreadable.
  if (errno != ENOENT)
    throw std::runtime_error(fmt::format("cannot read key file {}", file.string()));
  key = platform::crypto::NewAesKey();
  // A leftover from an interrupted run is removed first, since O_EXCL would refuse to open it.
  const auto temp = file.string() + ".tmp";
  ::unlink(temp.c_str());
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot create key file {}", file.string()));
  // Flushed before the link gives the key its final name, so a crash before that point leaves only
  // the temporary file.
  const bool written =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // A second process racing us must not replace a key already in use: link fails if it exists.
  if (!written || ::link(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    // The key drawn here is dropped; the new call finds the file and returns the key it holds.
    if (written && errno == EEXIST) return LoadOrCreateKeyFile(file);
    throw std::runtime_error(fmt::format("cannot write key file {}", file.string()));
  }
  ::unlink(temp.c_str());
  return key;
}

}  // namespace platform::http
