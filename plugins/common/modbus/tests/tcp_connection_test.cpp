// The TCP connection under the device links: a send to a peer that has gone
// fails with an error instead of a signal that would end the process, and
// a failed exchange closes the connection.
#include <poll.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/tcp_connection.h"
#include "support/raw_peer.h"
#include "support/wait_until.h"

namespace {

using device_test::RawPeer;
using qlm::net::TcpConnection;

// True once `fd` reports `events` (without reading anything).
bool shows(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & events);
}

TEST(TcpConnection, SendToAPeerThatHasGoneFailsWithoutSignal) {
  RawPeer peer;
  peer.serve({RawPeer::Step{false, {}, true}});  // accept, then close at once
  TcpConnection connection;
  std::string reason;
  ASSERT_EQ(connection.open("127.0.0.1", peer.port(), reason), TcpConnection::OpenResult::Ok) << reason;
  const int fd = connection.handle();
  ASSERT_TRUE(qlm_test::waitUntil([&] { return shows(fd, POLLIN); }));  // the peer's FIN

  // The first send still leaves; the peer answers it with a reset, after
  // which a send fails with EPIPE: without care that is a SIGPIPE.
  const uint8_t frame[12] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  ASSERT_EQ(connection.sendAll(frame, sizeof frame), 12);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return shows(fd, POLLERR | POLLHUP); }));
  size_t sent = 99;
  EXPECT_EQ(connection.sendAll(frame, sizeof frame, &sent), -1);
  EXPECT_EQ(sent, 0u);
  EXPECT_FALSE(connection.isOpen());
  EXPECT_EQ(connection.handle(), -1);
  EXPECT_EQ(connection.sendAll(frame, sizeof frame), -1);  // closed: nothing is tried
}

TEST(TcpConnection, ReceiveOfAPartFromAPeerThatClosesFailsAndCloses) {
  RawPeer peer;
  peer.serve({RawPeer::Step{false, {{1, 2, 3}}, true}});
  TcpConnection connection;
  std::string reason;
  ASSERT_EQ(connection.open("127.0.0.1", peer.port(), reason), TcpConnection::OpenResult::Ok) << reason;
  uint8_t buffer[6] = {};
  size_t received = 0;
  EXPECT_EQ(connection.receiveExact(buffer, sizeof buffer, &received), -1);
  EXPECT_EQ(received, 3u);
  EXPECT_FALSE(connection.isOpen());
}

}  // namespace
