#pragma once

// The value types the JSON reader and writer take by reference, declared so that their headers
// leave the parsers and formatters out of every file that includes them.

namespace platform::io {
struct Guid;
}

namespace platform::json {
struct DateTime;
struct DateTimeOffset;
}  // namespace platform::json
