#pragma once

namespace platform::transport {

// Who serves an endpoint. OwnThread: a service thread of its own, and every member may be
// called from any thread (tests, tools, load clients). Caller: the thread that starts it
// owns it and calls Service() and Flush(); every member is then for that thread only, and
// nothing locks.
enum class Serving { OwnThread, Caller };

}  // namespace platform::transport
