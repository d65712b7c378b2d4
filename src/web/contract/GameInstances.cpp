// Instantiates the contract for the game-client records, the error record,
// the log event and the primitive types of the contract.

#include <optional>
#include <string>
#include <vector>

#include "web/contract/ContractImpl.h"

namespace web::contract {
namespace {

// The log event's JSON form: the entry's instant shown at its offset.
struct LogEntryJson {
  // Holds in one value what the log entry keeps in two fields, the UTC time and the offset in
  // minutes.
  platform::json::DateTimeOffset Timestamp;
  std::string Level;
  std::string Message;
  std::optional<std::string> Exception;
  std::optional<std::string> SourceContext;
};
// Stands in the same unnamed namespace as the struct, where Boost.Describe looks for it. These
// names become the event's JSON names.
BOOST_DESCRIBE_STRUCT(LogEntryJson, (), (Timestamp, Level, Message, Exception, SourceContext))

}  // namespace

// A full specialization is an ordinary function, so this definition is enough and LogEntry has no
// WEB_CONTRACT_INSTANTIATE line below.
template <>
std::string Write<relay::LogEntry>(const relay::LogEntry& value, Settings settings) {
  // The instant stays the same and only its display moves: 10:00 UTC with an offset of 120 minutes
  // is shown as 12:00 at +02:00.
  const LogEntryJson form{platform::json::DateTimeOffset::FromUtc(
                              value.Timestamp, std::chrono::minutes{value.UtcOffsetMinutes}),
                          value.Level, value.Message, value.Exception, value.SourceContext};
  return platform::json::Write(form, NamingOf(settings));
}

// Reads the JSON form first, then converts it to the log's own entry, which can still fail on the
// date.
template <>
ReadResult<relay::LogEntry> Read<relay::LogEntry>(std::string_view json, Settings settings) {
  auto form = platform::json::Read<LogEntryJson>(json, NamingOf(settings));
  ReadResult<relay::LogEntry> result;
  // Carried over before the value is looked at, so a failed read returns its reason, and the
  // literal null returns neither failure nor value.
  result.failure = std::move(form.failure);
  if (form.value) {
    // The contract's dates run from year 1 to 9999, the log's clock (nanoseconds) only from
    // 1677 to 2262: a date outside it is refused rather than overflowing the conversion.
    const auto since = form.value->Timestamp.UtcTime().time_since_epoch();
    using Clock = std::chrono::system_clock;
    // Compared in the contract's ticks because converting first would already overflow: the end of
    // year 9999 lies about 2.5e20 nanoseconds after 1970, while a 64-bit count ends near 9.2e18.
    // The cast of each bound rounds toward zero, so an accepted date fits the clock.
    if (since < std::chrono::duration_cast<platform::json::Ticks>(Clock::duration::min()) ||
        since > std::chrono::duration_cast<platform::json::Ticks>(Clock::duration::max())) {
      // The value stays empty here, so the caller sees a failed read and no half-filled entry.
      result.failure = platform::json::ReadFailure{"$.Timestamp", "date out of range"};
      return result;
    }
    relay::LogEntry entry;
    // Stored as the UTC instant; the offset goes into its own field below, so Write can rebuild
    // the same local time.
    entry.Timestamp = Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(since);
    entry.UtcOffsetMinutes = static_cast<std::int32_t>(form.value->Timestamp.offset.count());
    entry.Level = std::move(form.value->Level);
    entry.Message = std::move(form.value->Message);
    entry.Exception = std::move(form.value->Exception);
    entry.SourceContext = std::move(form.value->SourceContext);
    result.value = std::move(entry);
  }
  return result;
}

}  // namespace web::contract

using namespace web::contract;

// Optionals and vectors are listed beside their element types because each is a separate T to the
// templates.
WEB_CONTRACT_INSTANTIATE(GameConnectForbiddenResponse)
WEB_CONTRACT_INSTANTIATE(GameConnectResponse)
WEB_CONTRACT_INSTANTIATE(HashedManifest)
WEB_CONTRACT_INSTANTIATE(ModInfo)
WEB_CONTRACT_INSTANTIATE(SaveEndpoints::FileType)
WEB_CONTRACT_INSTANTIATE(ModManifest)
WEB_CONTRACT_INSTANTIATE(ModManifest::ModDependency)
WEB_CONTRACT_INSTANTIATE(Error)
WEB_CONTRACT_INSTANTIATE(PlayerAccessDenialReason)
WEB_CONTRACT_INSTANTIATE(std::optional<PlayerAccessDenialReason>)
WEB_CONTRACT_INSTANTIATE(std::vector<HashedManifest>)
WEB_CONTRACT_INSTANTIATE(std::vector<ModManifest::ModDependency>)

WEB_CONTRACT_INSTANTIATE(bool)
WEB_CONTRACT_INSTANTIATE(platform::json::DateTime)
WEB_CONTRACT_INSTANTIATE(std::optional<platform::json::DateTime>)
WEB_CONTRACT_INSTANTIATE(platform::json::DateTimeOffset)
WEB_CONTRACT_INSTANTIATE(platform::io::Guid)
WEB_CONTRACT_INSTANTIATE(std::int32_t)
WEB_CONTRACT_INSTANTIATE(std::optional<std::int32_t>)
WEB_CONTRACT_INSTANTIATE(std::int64_t)
WEB_CONTRACT_INSTANTIATE(std::string)
WEB_CONTRACT_INSTANTIATE(std::vector<std::string>)

template std::span<const platform::json::EnumName>
web::contract::EnumMembers<PlayerAccessDenialReason>();
// Needed besides the macro line for FileType, which gives only Write and Read.
template std::span<const platform::json::EnumName>
web::contract::EnumMembers<SaveEndpoints::FileType>();
