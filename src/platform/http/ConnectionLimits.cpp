/*
 * Counts open connections in total and per source, and works out how many the process's
 * descriptors allow. An address is first reduced to a source key; AdmitSource then checks both
 * caps and counts under one mutex. Each admission needs exactly one release for the same address
 * or source, or its place stays taken.
 */
#include "platform/http/ConnectionLimits.h"

#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "platform/http/HttpLimits.h"

namespace platform::http {

std::string SourceKey(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return std::string(address);
  if (parsed.is_v4()) return parsed.to_string();
  const auto v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  // Keeps the first 8 of 16 bytes: "2001:db8:0:1::5" becomes "2001:db8:0:1::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::string AddressBlockKey(std::string_view address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return std::string(address);
  auto v4 = [](boost::asio::ip::address_v4 a) {
    auto bytes = a.to_bytes();
    bytes[3] = 0;
    return boost::asio::ip::address_v4(bytes).to_string() + "/24";
  };
  if (parsed.is_v4()) return v4(parsed.to_v4());
  const auto v6 = parsed.to_v6();
  if (v6.is_v4_mapped())
    return v4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  auto bytes = v6.to_bytes();
  // Keeps the first 6 bytes: "2001:db8:1:2::3" becomes "2001:db8:1::/48".
  std::fill(bytes.begin() + 6, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/48";
}

// A total of 1000 at 80 percent is busy from 800. A total of 1 would round down to 0, so the floor
// of 1 keeps an idle server from counting as busy.
ConnectionLimits::ConnectionLimits(std::size_t maxTotal, std::size_t maxPerAddress,
                                   std::size_t busyPercent)
    : maxTotal_(std::max<std::size_t>(1, maxTotal)),
      maxPerAddress_(std::max<std::size_t>(1, maxPerAddress)),
      busyFrom_(std::max<std::size_t>(1, maxTotal_ * busyPercent / 100)) {}

bool ConnectionLimits::TryAdmit(const std::string& address) {
  return AdmitSource(SourceKey(address)) == Admission::Admitted;
}

void ConnectionLimits::Release(const std::string& address) { ReleaseSource(SourceKey(address)); }

ConnectionLimits::Admission ConnectionLimits::AdmitSource(const std::string& source,
                                                          std::size_t overTotal) {
  std::lock_guard lock(mutex_);
  // The total is tested first, so a source at its own cap is reported as AtTotalCap on a full
  // server.
  if (open_ >= maxTotal_ + overTotal) return Admission::AtTotalCap;
  const auto it = perSource_.find(source);
  if (it != perSource_.end() && it->second >= maxPerAddress_) return Admission::AtSourceCap;
  if (it != perSource_.end()) {
    ++it->second;
  } else {
    perSource_.emplace(source, 1);
  }
  ++open_;
  return Admission::Admitted;
}

void ConnectionLimits::ReleaseSource(const std::string& source) {
  std::lock_guard lock(mutex_);
  const auto it = perSource_.find(source);
  // An unknown source changes nothing; lowering open_ here as well could wrap it below zero.
  if (it == perSource_.end()) return;
  if (--it->second == 0) perSource_.erase(it);
  --open_;
}

bool ConnectionLimits::Busy() const {
  std::lock_guard lock(mutex_);
  return open_ >= busyFrom_;
}

std::size_t ConnectionLimits::Open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionLimits::MaxTotal() const { return maxTotal_; }

std::size_t ConnectionCapForDescriptors(std::size_t wanted, std::size_t* descriptorLimit) {
  rlimit limit{};
  // On this path, and when the limit is infinite, descriptorLimit is left untouched, so the caller
  // should set it beforehand.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  if (descriptorLimit != nullptr) *descriptorLimit = descriptors;
  const std::size_t usable =
      descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0;
  // At least one connection is allowed even if the reserve uses up all descriptors. The upper
  // bound is raised to 1 as well, because clamp needs it not to be below the lower one.
  return std::clamp<std::size_t>(usable / kDescriptorsPerConnection, 1,
                                 std::max<std::size_t>(1, wanted));
}

}  // namespace platform::http
