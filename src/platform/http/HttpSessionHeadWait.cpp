#include "platform/http/HttpSessionHeadWait.h"

#include <algorithm>
#include <utility>

namespace platform::http::detail {
namespace {

constexpr std::chrono::milliseconds kMinHeadTimerSlice{10};
// The first read of a connection: most request heads fit it whole.
constexpr std::size_t kFirstReadBytes = 2048;

}  // namespace

SessionHeadWait::SessionHeadWait(SessionLink& link, HttpServer::Impl& server,
                                 const std::string& source)
    : link_(link), server_(server), source_(source) {}

SessionHeadWait::~SessionHeadWait() { Unlist(); }

bool SessionHeadWait::Admit() {
  waitStart_ = Clock::now();
  if (List()) return true;
  server_.LogBusy(server_.incompleteHeadsLog,
                  "Refused a connection from {Address}: its source holds {Connections} "
                  "connections without a whole request head",
                  link_.Remote(), server_.options.maxIncompleteHeadsPerAddress);
  Refuse();
  return false;
}

void SessionHeadWait::Read(bool first) {
  const auto& options = server_.options;
  link_.NewParser(options.maxHeaderBytes, options.maxBodyBytes);
  if (!first) waitStart_ = Clock::now();
  deadline_ = waitStart_ + (first ? options.headersTimeout : options.keepAliveTimeout);
  ArmTimer();
  if (first && link_.Buffer().size() == 0) return ReadFirstBytes();
  ReadRestOfHead();
}

void SessionHeadWait::ReadFirstBytes() {
  auto& buffer = link_.Buffer();
  const std::size_t room = std::min(kFirstReadBytes, buffer.max_size());
  link_.Socket().async_read_some(buffer.prepare(room),
                                 [this, hold = link_.Hold()](beast::error_code ec, std::size_t n) {
                                   link_.Buffer().commit(n);
                                   if (link_.Closed()) return;
                                   if (ec) return link_.Close();
                                   server_.headless->MarkStarted(listedId_);
                                   ReadRestOfHead();
                                 });
}

void SessionHeadWait::ReadRestOfHead() {
  bhttp::async_read_header(
      link_.Socket(), link_.Buffer(), link_.Parser(),
      [this, hold = link_.Hold()](beast::error_code ec, std::size_t) { OnHead(ec); });
}

void SessionHeadWait::OnHead(beast::error_code ec) {
  link_.Timer().Disarm();
  first_ = false;
  Unlist();
  if (link_.Closed()) return;
  link_.Events().OnHead(ec);
}

void SessionHeadWait::ArmTimer() {
  const auto now = Clock::now();
  const Clock::duration busyWait =
      first_ ? server_.options.busyFirstHeadTimeout : server_.options.busyHeadersTimeout;
  const auto slice = std::min<Clock::duration>(busyWait, deadline_ - now);
  link_.Timer().Arm(now + std::max<Clock::duration>(slice, kMinHeadTimerSlice), [this, busyWait] {
    const auto at = Clock::now();
    const bool waitedLong = at - waitStart_ >= busyWait;
    if (at >= deadline_) return link_.Close();
    if (waitedLong && server_.limits->Busy()) {
      // A kept-alive connection asked nothing; a first one is owed an answer.
      if (!first_) return link_.Close();
      server_.LogBusy(server_.lateHeadLog,
                      "Refused a connection from {Address}: no whole request head within {Waited} "
                      "ms while the server is busy",
                      link_.Remote(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(busyWait).count());
      return Refuse();
    }
    ArmTimer();
  });
}

bool SessionHeadWait::List() {
  // The listing holds no reference: a connection that ends is unlisted by its
  // destructor, and a displacement that comes too late finds nothing to do.
  // A source's bound of incomplete heads holds from the busy mark: below it
  // the players of one address (or a load balancer) may all connect at once.
  listedId_ = server_.headless->Add(
      waitStart_, source_,
      [this, weak = link_.Watch(), executor = link_.Socket().get_executor()](bool started) {
        net::post(executor, [this, weak, started] {
          if (const auto owner = weak.lock()) OnDisplaced(started);
        });
      },
      server_.limits->Busy());
  return listedId_ != 0;
}

void SessionHeadWait::Unlist() { server_.headless->Remove(std::exchange(listedId_, 0)); }

void SessionHeadWait::OnDisplaced(bool started) {
  if (!first_ || link_.Closed()) return;
  listedId_ = 0;  // no longer listed
  beast::error_code ec;
  // The parser is made once the connection's thread has begun its reading.
  const bool parsed =
      link_.HasParser() && (started ? link_.Parser().is_header_done() : link_.Parser().got_some());
  if (parsed ||
      (!started && (link_.Buffer().size() > 0 || link_.Socket().available(ec) > 0 || ec))) {
    // Displaced as silent while its first bytes were on their way, or its
    // head complete while the displacement was: it is not silent, and is
    // listed again among the started heads (the first-head timeout bounds
    // one that stops half-way).
    if (!started && List()) server_.headless->MarkStarted(listedId_);
    return;
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waitStart_);
  if (started) {
    server_.LogBusy(server_.displacedLog,
                    "Refused a connection from {Address}: its request head was incomplete after "
                    "{Waited} ms when a newcomer came at the connection cap",
                    link_.Remote(), waited.count());
  } else {
    server_.LogBusy(server_.displacedLog,
                    "Refused a connection from {Address}: it had sent nothing after {Waited} ms "
                    "when a newcomer came while the server is busy",
                    link_.Remote(), waited.count());
  }
  Refuse();
}

void SessionHeadWait::Refuse() {
  link_.CloseWith([this](tcp::socket& socket) { server_.RefuseConnection(socket); });
}

}  // namespace platform::http::detail
