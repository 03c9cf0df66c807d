/*
 * Binds a TCP socket to a loopback port chosen by the kernel and holds it, without listening,
 * until destruction; if no socket opens, the test is marked failed and port_ stays 0.
 */
#include "tests/support/refusing_port.h"

#include <gtest/gtest.h>

#include "platform/socket_address.h"
#include "platform/socket_system.h"

namespace korvel::testing {

RefusingPort::RefusingPort() {
  auto s = platform::OpenSocket(AF_INET, SOCK_STREAM);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().Message();
    return;
  }
  socket_ = *s;
  open_ = true;
  auto loopback = platform::ToSockAddr({*IpAddress::Parse("127.0.0.1"), 0}, AF_INET);
  EXPECT_EQ(platform::SysBind(socket_, *loopback), 0);
  port_ = platform::LocalEndpointOf(socket_).port;
}

RefusingPort::~RefusingPort() {
  if (open_) platform::CloseSocket(socket_);
}

}  // namespace korvel::testing
