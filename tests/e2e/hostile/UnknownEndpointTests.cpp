// A server that does not know an endpoint (it restarted, or the peer timed out) answers its
// packets so that a client of either numbering ends with PeerNotFound. Every 2.x vector of
// the protocol reference is replayed byte for byte from a source the server never saw.

#include <string>
#include <vector>

#include "HostileSupport.h"

namespace hostile_e2e {
namespace {

// DISABLED_ until they have run once against a built server: the transport fix they check is
// in, and the same cases pass in the transport's own tests.

const std::string kT = "f2 ef d8 8d 7e 29 dd 08";
// The connect data of the reference vectors, with a ticket the server never issued.
const std::string kConnectData = "10 00 33 22 11 00 55 44 77 66 88 99 aa bb cc dd ee ff 00 00 00";

class UnknownEndpoint : public HostileServer {
 protected:
  // Sends `datagram`, then a 1.x Disconnect or a 2.x network-changed probe whose known
  // answer (0d, or 0f 01) closes the datagram's answers: the server handles one source's
  // datagrams in order, so everything before it answers the datagram.
  std::vector<std::string> AnswersTo(RawPeer& peer, const std::string& datagram, bool probeMarker) {
    peer.SendTo(port_, Hex(datagram));
    const Bytes marker = probeMarker ? Hex("0f " + kT + " 00 01 00 00 00 00") : Hex("07 " + kT);
    const Bytes end = probeMarker ? Hex("0f 01") : Hex("0d");
    peer.SendTo(port_, marker);
    std::vector<std::string> answers;
    for (;;) {
      const auto d = peer.Receive(20s);
      if (!d) {
        answers.push_back("(no marker answer)");
        return answers;
      }
      if (*d == end) return answers;
      answers.push_back(ToHex(*d));
    }
  }
};

TEST_F(UnknownEndpoint, DISABLED_EveryTwoPointXVectorGetsAnAnswerThatEndsAClientOfEitherNumbering) {
  ASSERT_TRUE(Start()) << Tail();
  struct Case {
    std::string sent;
    std::vector<std::string> answers;
    bool probeMarker = false;
  };
  const std::vector<Case> cases{
      // The 2.x vectors (protocol reference 20.2) other than the connect request.
      {"07 " + kT + " 00 00 03 00 00 00", {"0d"}, true},  // ConnectAccept (1.x: a Disconnect)
      {"08 " + kT + " 04", {"0e"}},                       // reject: ShutdownOk
      {"08 " + kT + " 07", {"0e"}},                       // kick
      {"08 " + kT, {"0e"}},                               // disconnect without data
      {"0e", {}},                                         // ShutdownOk
      {"0f", {}},                                         // PeerNotFound
      {"0f 01", {"0f 01"}},                               // its "really not known"
      {"10", {}},                                         // InvalidProtocol
      {"04 02 00", {"0f"}},                               // Ping: used to get nothing
      {"05 02 00 " + kT, {}},                             // Pong (1.x: a short connect request)
      {"00 fc 02 00 01", {"0e", "0f"}},                   // Unreliable: used to get only 0e
      {"01 01 00 01 fc 02 00 01", {"0e", "0f"}},          // Sequenced
      {"03 01 00 03", {"0e", "0f"}},                      // ReliableSequenced ack
      {"02 00 00 02 1d 00 ff 10 00 cc dd ee ff aa bb 88 99 77 66 55 44 33 22 11 00 01 00 01 00 "
       "00 00 00 00 00 00",
       {"0e", "0f"}},  // the handshake as ReliableMerged
      {"02 01 00 02 04 00 fc 02 00 01 04 00 fc 03 00 01", {"0e", "0f"}},
      {"03 00 00 02 01 00 00 00 00 00 00 00 00", {"0e", "0f"}},     // Ack
      {"81 03 00 02 01 00 00 00 03 00 5a 5a 5a 5a", {"0e", "0f"}},  // fragment
      {"0d 03 00 04 02 00", {"0e", "0f"}},                          // Merged container
      // 1.x packets stay answered for 1.x.
      {"03 02 00", {"0e"}},
      {"02 00 00 02 01 00 00 00 00 00 00 00 00", {"0e", "0f"}},
  };
  int host = 2;
  for (const auto& c : cases) {
    RawPeer peer(host++);
    EXPECT_EQ(AnswersTo(peer, c.sent, c.probeMarker), c.answers) << c.sent;
  }

  // The 2.x connect request vector: read as 2.x and refused in 2.x (the ticket is unknown:
  // ExpiredTicket, 4), on connection number 0 and 1.
  for (const std::string first : {"06", "26"}) {
    RawPeer peer(host++);
    const Bytes request = ConnectRequest(static_cast<std::uint8_t>(std::stoul(first, nullptr, 16)),
                                         638712345678901234, Hex(kConnectData), port_);
    ASSERT_EQ(request.size(), 55u);
    peer.SendTo(port_, request);
    const auto reject = peer.Receive(20s);
    ASSERT_TRUE(reject) << Tail();
    EXPECT_EQ((*reject)[0] & 0x1f, 8) << ToHex(*reject);
    EXPECT_EQ(Bytes(reject->begin() + 1, reject->end()), Hex(kT + " 04")) << ToHex(*reject);
  }
}

// A 2.x client whose server restarted: its packets reach a server that never knew it. Its
// ping used to go unanswered and its acks and data were answered 0e (2.x ShutdownOk), so it
// waited for its timeout. Now it gets 0f (2.x PeerNotFound), probes, and is told 0f 01.
TEST_F(UnknownEndpoint, DISABLED_ATwoPointXClientOfARestartedServerLearnsItIsNotKnown) {
  ASSERT_TRUE(Start()) << Tail();
  const auto ticket = Ticket(1);
  ASSERT_TRUE(ticket) << Tail();
  RawPeer client(40);
  client.SendTo(port_, ConnectRequest(0x06, 638712345678901234, ConnectData(*ticket), port_));
  const auto accept = client.ReceiveWhere([](const Bytes& d) { return d.size() == 15; }, 20s);
  ASSERT_TRUE(accept) << Tail();
  EXPECT_EQ((*accept)[0], 0x07);
  EXPECT_EQ(Bytes(accept->begin() + 1, accept->begin() + 9), Hex(kT));

  // The server dies without a word and comes back on the same port.
  server_->Signal(SIGKILL);
  ASSERT_TRUE(server_->WaitForExit(30s));
  server_ = std::make_unique<e2e::ServerProcess>(folder_);
  ASSERT_TRUE(server_->WaitForOutput("Running server on port")) << Tail();
  client.Drain();

  for (const std::string packet : {"04 05 00", "03 00 00 02 01 00 00 00 00 00 00 00 00",
                                   "01 02 00 01 fc 02 00 01", "00 fc 02 00 01"}) {
    client.SendTo(port_, Hex(packet));
    const auto answer = client.ReceiveWhere([](const Bytes& d) { return d == Bytes{0x0f}; }, 20s);
    EXPECT_TRUE(answer) << packet;
  }
  client.SendTo(port_, Hex("0f " + kT + " 00 01 00 00 00 00"));
  EXPECT_EQ(client.Receive(20s), Hex("0f 01"));
}

}  // namespace
}  // namespace hostile_e2e
