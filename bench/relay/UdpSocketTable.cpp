/*
 * Finds a process's UDP sockets by joining two views in /proc. The links under the process's fd
 * folder give the inodes of its sockets, and the kernel's UDP tables give one line per socket with
 * its inode; lines whose inode is in that set become entries, IPv4 before IPv6.
 */
#include "UdpSocketTable.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace bench {

namespace {

// The inodes of the sockets among the descriptors of `pid` ("socket:[inode]").
std::set<unsigned long> SocketInodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code error;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
  // The error_code forms end the loop instead of throwing, for instance when the process exits;
  // inodes found so far are kept.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    char target[64] = {};
    // readlink adds no terminator; the zeroed array and the spare byte supply it.
    const auto n = ::readlink(it->path().c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  return inodes;
}

std::uint16_t PortOf(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  // The port is in hex: "0100007F:1F90" gives 8080.
  return static_cast<std::uint16_t>(std::strtoul(address.c_str() + colon + 1, nullptr, 16));
}

}  // namespace

std::vector<UdpSocketLine> ProcessUdpSockets(pid_t pid) {
  const auto inodes = SocketInodes(pid);
  std::vector<UdpSocketLine> lines;
  if (inodes.empty()) return lines;
  for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      char local[64] = {};
      char remote[64] = {};
      // Starred conversions are skipped and not counted, so a full match returns 6; a shorter line
      // is passed over.
      UdpSocketLine entry;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      if (std::sscanf(
              line.c_str(), " %*d: %63s %63s %*x %x:%x %*x:%*x %*x %*u %*d %lu %*d %*s %llu", local,
              remote, &entry.sendQueue, &entry.receiveQueue, &entry.inode, &entry.drops) < 6 ||
          !inodes.contains(entry.inode)) {
        continue;
      }
      entry.table = file;
      entry.local = local;
      entry.remote = remote;
      entry.localPort = PortOf(entry.local);
      entry.remotePort = PortOf(entry.remote);
      lines.push_back(std::move(entry));
    }
  }
  return lines;
}

}  // namespace bench
