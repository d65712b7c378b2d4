#pragma once

#include <sys/socket.h>

#include "platform/transport/wire/Endpoint.h"

namespace platform::transport {

// Conversions between endpoints and the socket API's addresses (UdpSocket.cpp).
socklen_t ToSockaddr(const Endpoint& e, sockaddr_storage& storage);
// False for an address of another family, which is then no endpoint of ours.
bool FromSockaddr(const sockaddr_storage& storage, Endpoint& e);

}  // namespace platform::transport
