#pragma once

#include <cstddef>

namespace platform::json {

// Deeper documents are refused outright; no record of the web contract nests
// more than a few levels, so 64 leaves room without letting a hostile body
// drive the recursive reader's stack.
inline constexpr std::size_t kMaxDepth = 64;

// Every document read (request bodies, mod manifests, token answers) is small;
// anything larger is refused before it is parsed, so a multi-megabyte body
// never becomes a multi-megabyte token list.
inline constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;

// The longest enumeration text we try to match against member names.
inline constexpr std::size_t kMaxEnumTextBytes = 256;

}  // namespace platform::json
