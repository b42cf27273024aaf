// The lift controller's frame: requests built byte for byte, and replies
// read from a raw TCP peer on 127.0.0.1 as a controller sends them: whole,
// in pieces, too long, cut off.
#include <sys/ioctl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lift_controller/lift_frame.h"
#include "support/raw_peer.h"
#include "support/wait_until.h"

namespace {

using device_test::RawPeer;
using Bytes = RawPeer::Bytes;
namespace lc = qlm::liftctl;

// Checks both directions of the lift frame: lc::buildFrame and lc::parseHead against bytes written
// out by hand, and lc::receiveReply against a RawPeer over a real TCP link. head and frame build
// their bytes without lc::buildFrame, so a mistake in the code under test is not mirrored in the
// expected data. connectTo scripts what the peer sends and then opens link_, from which the
// receiving tests read.
Bytes head(uint16_t instruction, uint32_t length) {
  return {0x5A, 0, static_cast<uint8_t>(instruction >> 8), static_cast<uint8_t>(instruction & 0xFF),
          static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

Bytes frame(uint16_t instruction, const std::string& body) {
  Bytes out = head(instruction, static_cast<uint32_t>(body.size()));
  for (const char ch : body) out.push_back(static_cast<uint8_t>(ch));
  return out;
}

TEST(LiftFrame, RequestsAreBuiltByteForByte) {
  // Instruction 0x03E8 is 1000, and length 0x11 is 17, the size of the JSON body alone; the eight
  // bytes of the head are not counted.
  const Bytes goToThree = {0x5A, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x11, 0x7B, 0x22, 0x64, 0x65, 0x73,
                           0x74, 0x46, 0x6C, 0x6F, 0x6F, 0x72, 0x22, 0x3A, 0x22, 0x33, 0x22, 0x7D};
  EXPECT_EQ(lc::buildFrame(lc::kGoToFloor, R"({"destFloor":"3"})"), goToThree);
  EXPECT_EQ(lc::buildFrame(lc::kCloseDoor, ""), (Bytes{0x5A, 0x00, 0x03, 0xE9, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(lc::buildFrame(lc::kStatusQuery, ""), (Bytes{0x5A, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x00, 0x00}));
  // A body of 100 bytes is the largest accepted, giving 8 + 100 = 108 bytes; one byte more yields
  // an empty frame instead of a cut one.
  EXPECT_EQ(lc::buildFrame(lc::kStatusQuery, std::string(100, 'x')).size(), 108u);
  EXPECT_TRUE(lc::buildFrame(lc::kStatusQuery, std::string(101, 'x')).empty());

  const lc::Head parsed = lc::parseHead(head(0xABCD, 0x01020304).data());
  EXPECT_EQ(parsed.start, 0x5A);
  EXPECT_EQ(parsed.instruction, 0xABCD);
  EXPECT_EQ(parsed.length, 0x01020304u);
}

class LiftFrameReceive : public ::testing::Test {
 protected:
  // The peer sends `chunks` at once (no request read first), then keeps
  // the link open, or closes it.
  void connectTo(std::vector<Bytes> chunks, bool close = false) {
    peer_.serve({RawPeer::Step{false, std::move(chunks), close}});
    std::string reason;
    ASSERT_EQ(link_.open("127.0.0.1", peer_.port(), reason), qlm::net::TcpConnection::OpenResult::Ok) << reason;
  }

  // Members are destroyed in reverse order, so link_ closes its socket before peer_ goes away.
  RawPeer peer_{RawPeer::Framing::LiftController};
  qlm::net::TcpConnection link_;
};

TEST_F(LiftFrameReceive, RepliesUpToTheLimitAreReadWhateverTheirInstruction) {
  const std::string longest(99, 'a');
  // Each receiveReply must take exactly its own frame, or the next head would start at the wrong
  // byte. The explicit size 6 keeps the NUL and the three bytes behind it in the body, while
  // text() ends at the NUL.
  connectTo({frame(1234, longest), frame(lc::kStatusQuery, ""), frame(lc::kStatusQuery, std::string("{}\0xyz", 6))});
  lc::Reply reply;
  ASSERT_EQ(lc::receiveReply(link_, 99, reply), lc::Receive::Ok);
  EXPECT_EQ(reply.head.instruction, 1234);
  EXPECT_EQ(reply.body, longest);
  ASSERT_EQ(lc::receiveReply(link_, 99, reply), lc::Receive::Ok);
  EXPECT_TRUE(reply.body.empty());
  ASSERT_EQ(lc::receiveReply(link_, 99, reply), lc::Receive::Ok);
  EXPECT_EQ(reply.body.size(), 6u);
  EXPECT_EQ(reply.text(), "{}");
  EXPECT_TRUE(link_.isOpen());
}

TEST_F(LiftFrameReceive, AHeadInTwoPiecesIsJoinedInOrder) {
  const Bytes whole = frame(lc::kStatusQuery, R"({"currentFloor":"2","doorStatus":"OPEN"})");
  // The second piece leaves only once the first has been read.
  peer_.setChunkGate([this] {
    int pending = 0;
    const int fd = link_.handle();
    // FIONREAD gives the bytes waiting unread in the link's socket. A closed link counts as
    // drained, so the gate does not hold the peer back for good.
    return fd < 0 || (::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0);
  });
  // The cut after byte 3 falls between the two instruction bytes. The gate is set beforehand
  // because the peer sends without waiting for a request.
  connectTo({Bytes(whole.begin(), whole.begin() + 3), Bytes(whole.begin() + 3, whole.end())});
  lc::Reply reply;
  ASSERT_EQ(lc::receiveReply(link_, 99, reply), lc::Receive::Ok);
  EXPECT_EQ(reply.head.length, 40u);
  EXPECT_EQ(reply.text(), R"({"currentFloor":"2","doorStatus":"OPEN"})");
}

TEST_F(LiftFrameReceive, ABodyOverTheLimitIsLeftUnreadWithTheLinkOpen) {
  connectTo({frame(lc::kStatusQuery, std::string(100, 'b'))});
  lc::Reply reply;
  ASSERT_EQ(lc::receiveReply(link_, 99, reply), lc::Receive::TooLong);
  EXPECT_EQ(reply.head.length, 100u);
  EXPECT_TRUE(reply.body.empty());
  EXPECT_TRUE(link_.isOpen());
  // The next byte is the first of the refused body, so only the eight bytes of the head were
  // consumed.
  uint8_t next = 0;
  ASSERT_EQ(link_.receiveExact(&next, 1), 1);
  EXPECT_EQ(next, 'b');
}

TEST_F(LiftFrameReceive, APeerThatClosesMidwayFailsTheReadAndClosesTheLink) {
  struct Case {
    const char* name;
    Bytes sent;
    lc::Receive expected;
    // Counts only the part that failed: 12 bytes sent are a whole head of 8 and 4 of the body, so
    // 4 is expected.
    size_t received;
  };
  const Bytes full = frame(lc::kStatusQuery, "{\"code\":0}");
  const Case cases[] = {
      {"nothing", {}, lc::Receive::HeadFailed, 0},
      {"half a head", Bytes(full.begin(), full.begin() + 5), lc::Receive::HeadFailed, 5},
      {"half a body", Bytes(full.begin(), full.begin() + 12), lc::Receive::BodyFailed, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connectTo({c.sent}, true);
    lc::Reply reply;
    EXPECT_EQ(lc::receiveReply(link_, 99, reply), c.expected);
    EXPECT_EQ(reply.received, c.received);
    EXPECT_FALSE(link_.isOpen());
  }
}

}  // namespace
