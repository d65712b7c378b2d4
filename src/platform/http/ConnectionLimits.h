#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::http {

// The source a connection counts against: an IPv4 address (also one mapped
// into IPv6) whole, an IPv6 address by its /64 network ("2001:db8::/64"),
// since one host is usually handed a whole /64 and counting its single
// addresses would bound nothing. Text that is no address is its own source.
std::string SourceKey(std::string_view address);
// The network block an address belongs to: an IPv4 address (also one mapped
// into IPv6) by its /24 ("192.0.2.0/24"), an IPv6 address by its /48
// ("2001:db8:1::/48"), the ranges one party is commonly handed and can hop
// between at will. Text that is no address is its own block.
std::string AddressBlockKey(std::string_view address);

// The server's connection caps: in total and per source (SourceKey of the
// remote address). The table of sources holds only sources with an open
// connection, so it is bounded by the total cap.
class ConnectionLimits {
 public:
  ConnectionLimits(std::size_t maxTotal, std::size_t maxPerAddress, std::size_t busyPercent);

  enum class Admission { Admitted, AtTotalCap, AtSourceCap };

  // Counts a new connection from `address` (a remote address as text); false
  // (nothing counted) when it would pass a cap.
  bool TryAdmit(const std::string& address);
  void Release(const std::string& address);
  // The same by source (SourceKey), telling which cap refused. `overTotal`
  // connections may be counted past the total cap: a newcomer that takes the
  // place of one that was just told to close, until it has gone.
  Admission AdmitSource(const std::string& source, std::size_t overTotal = 0);
  void ReleaseSource(const std::string& source);
  // The server is near its cap: connections that keep it waiting for a
  // request head are let go early.
  bool Busy() const;
  std::size_t Open() const;
  std::size_t MaxTotal() const;
  // The count of open connections from which the server is busy.
  std::size_t BusyFrom() const { return busyFrom_; }

 private:
  const std::size_t maxTotal_;
  const std::size_t maxPerAddress_;
  const std::size_t busyFrom_;
  mutable std::mutex mutex_;  // guards open_ and perSource_
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> perSource_;
};

// Raises the soft descriptor limit to the hard one and returns the
// connection cap that leaves room below it (never above `wanted`).
std::size_t ConnectionCapForDescriptors(std::size_t wanted, std::size_t* descriptorLimit);

}  // namespace platform::http
