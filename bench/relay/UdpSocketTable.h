#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The kernel's lines about UDP sockets (/proc/net/udp and udp6), for the load programs' figures.
namespace bench {

struct UdpSocketLine {
  std::string table;  // the file it came from
  std::string local;  // address:port in the table's hex
  std::string remote;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  unsigned sendQueue = 0;  // bytes
  unsigned receiveQueue = 0;
  unsigned long long drops = 0;  // datagrams dropped at the socket (its buffer was full)
  unsigned long inode = 0;
};

// The UDP sockets process `pid` holds, told apart by their inodes (a port alone may name
// another program's socket too); empty when its descriptors cannot be read.
std::vector<UdpSocketLine> ProcessUdpSockets(pid_t pid);

}  // namespace bench
