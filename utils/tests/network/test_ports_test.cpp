// The ports tests hand to the servers they start: out of the kernel's reach
// for bind(0) and outgoing connections, and never the same in two test
// programs at once. Tests of many programs run side by side; a port the
// kernel handed out once and got back was taken by another program's
// server before ours listened, and every test of the program failed.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_ports.h"

namespace {

uint32_t kernelRangeStart() {
  uint32_t low = 0;
  uint32_t high = 0;
  FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  if (!f) return 0;
  const int read = std::fscanf(f, "%u %u", &low, &high);
  std::fclose(f);
  return read == 2 ? low : 0;
}

TEST(TestPortsTest, PortsLieBelowTheKernelsRangeAndAreFree) {
  const uint32_t kernelFrom = kernelRangeStart();
  if (kernelFrom < qlm_test::kTestPortsFrom + 1000) GTEST_SKIP() << "the kernel's range starts at " << kernelFrom;
  std::set<uint16_t> seen;
  for (int round = 0; round < 5; ++round) {
    for (uint16_t port : qlm_test::freePorts(20)) {
      EXPECT_GE(port, qlm_test::kTestPortsFrom);
      EXPECT_LT(port, kernelFrom);
      EXPECT_TRUE(qlm_test::free_ports_detail::bindable(port)) << port;
      EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
    }
  }
}

TEST(TestPortsTest, TwoProgramsNeverGetTheSamePort) {
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  constexpr size_t kCount = 400;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other program: picks its ports, reports them and keeps them
    // until the parent has picked its own.
    ::close(toParent[0]);
    ::close(toChild[1]);
    const std::vector<uint16_t> ports = qlm_test::freePorts(kCount);
    const ssize_t bytes = static_cast<ssize_t>(ports.size() * sizeof(uint16_t));
    const bool sent = ::write(toParent[1], ports.data(), ports.size() * sizeof(uint16_t)) == bytes;
    char done;
    (void)::read(toChild[0], &done, 1);
    ::_exit(sent ? 0 : 1);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  std::vector<uint16_t> theirs(kCount);
  size_t got = 0;
  while (got < kCount * sizeof(uint16_t)) {
    char* into = reinterpret_cast<char*>(theirs.data()) + got;
    const ssize_t n = ::read(toParent[0], into, kCount * sizeof(uint16_t) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(toParent[0]);
  std::vector<uint16_t> ours;
  if (got == kCount * sizeof(uint16_t)) ours = qlm_test::freePorts(kCount);
  ::close(toChild[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, kCount * sizeof(uint16_t));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::sort(theirs.begin(), theirs.end());
  for (uint16_t port : ours) {
    EXPECT_FALSE(std::binary_search(theirs.begin(), theirs.end(), port)) << port << " went to both programs";
  }
}

}  // namespace
