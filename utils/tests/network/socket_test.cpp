// Byte order and keep-alive of sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/keep_alive.h"
#include "support/log_capture.h"
#include "utils/network/socket.h"

namespace sock = qlm::utils::network::socket;

TEST(Socket, NetworkOrderIsBigEndianBothWays) {
  const uint32_t wireLong = sock::hostToNetworkLong(0x01020304u);
  const uint16_t wireShort = sock::hostToNetworkShort(0x0A0Bu);
  unsigned char l[4], s[2];
  // Copying the bytes out shows how the value lies in memory, so the check holds on a host of
  // either byte order.
  std::memcpy(l, &wireLong, 4);
  std::memcpy(s, &wireShort, 2);
  EXPECT_EQ(l[0], 0x01);
  EXPECT_EQ(l[3], 0x04);
  EXPECT_EQ(s[0], 0x0A);
  EXPECT_EQ(s[1], 0x0B);
  EXPECT_EQ(sock::networkToHostLong(wireLong), 0x01020304u);
  EXPECT_EQ(sock::networkToHostShort(wireShort), 0x0A0Bu);
}

TEST(Socket, KeepAliveParametersReadBackAndFailuresAreLoggedNotRaised) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(sock::setKeepAliveParam(fd, true, 60, 6, 10));
  // The three numbers differ, so mixing two of them up would show in the values read back.
  EXPECT_EQ(qlm_test::keepAliveOf(fd), (qlm_test::KeepAlive{1, 60, 6, 10}));
  EXPECT_TRUE(sock::setKeepAliveParam(fd, false, 60, 6, 10));
  EXPECT_EQ(qlm_test::keepAliveOf(fd).on, 0);
  ::close(fd);

  qlm_test::LogCapture log;
  // The number in fd must still be unused here. A descriptor opened after the close could be given
  // the same number, and the call would then act on that one.
  EXPECT_FALSE(sock::setKeepAliveParam(fd, true, 60, 6, 10));  // closed descriptor
  EXPECT_FALSE(log.containing("[KeepAlive]").empty()) << log.text();
}
