// The machine interface: processor use from tick counters, the tick
// readers on files of /proc's form, and the figures of the running process.
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/text_file.h"
#include "utils/machine.h"

namespace {

namespace machine = qlm::utils::machine;

TEST(Machine, CpuUsageFromTickCounters) {
  struct Case {
    machine::CpuTicks first, second;
    float process, system;
  };
  const Case cases[] = {
      {{100, 10, 50}, {100, 10, 50}, 0.0f, 0.0f},                   // no time passed
      {{0, 0, 0}, {400, 100, 300}, 25.0f, 25.0f},                   // one of four processors busy with us
      {{1000, 0, 0}, {1300, 0, 100}, 0.0f, 66.66f},                 // two thirds busy elsewhere
      {{0xFFFFFF00u, 0, 0}, {0x100, 0x80, 0}, 25.0f, 100.0f},       // counters wrap
  };
  for (const Case& c : cases) {
    const machine::CpuUsage usage = machine::cpuUsageBetween(c.first, c.second);
    EXPECT_FLOAT_EQ(usage.process, c.process);
    EXPECT_FLOAT_EQ(usage.system, c.system);
  }
}

TEST(Machine, TickReadersTakeTheFieldsOfProcsForm) {
  EXPECT_EQ(machine::readSystemTotalTime("/nonexistent/stat"), 0u);
  EXPECT_EQ(machine::readProcessCpuTime("/nonexistent/stat"), 0u);
  qlm_test::TempDir dir;
  qlm_test::writeText(dir.file("stat"), "cpu  10 2 30 400 5 0 1 0 0 0\ncpu0 1 1 1 1\n");
  EXPECT_EQ(machine::readSystemTotalTime(dir.file("stat").c_str()), 442u);
  EXPECT_EQ(machine::readSystemIdleTime(dir.file("stat").c_str()), 400u);
  // The program name may hold blanks and parentheses: utime, stime, cutime
  // and cstime are the 14th to 17th fields counted after its closing ')'.
  qlm_test::writeText(dir.file("self"), "42 (my q)l m) S 1 42 42 0 -1 4194560 100 0 0 0 7 5 3 2 20 0 1 0\n");
  EXPECT_EQ(machine::readProcessCpuTime(dir.file("self").c_str()), 17u);
  EXPECT_GT(machine::readSystemTotalTime(), 0u);
}

TEST(Machine, FiguresOfTheRunningProcess) {
  const machine::MemoryFigures memory = machine::readMemory();
  EXPECT_GT(memory.totalKB, 0u);
  EXPECT_GT(memory.availableKB, 0u);
  EXPECT_EQ(memory.usedKB(), memory.totalKB - memory.availableKB);
  EXPECT_GT(memory.residentKB, 0u);
  EXPECT_GE(memory.peakResidentKB, memory.residentKB);
  EXPECT_GE(memory.peakVirtualKB, memory.virtualKB);
  const std::string path = machine::programPath();
  EXPECT_EQ(path.substr(path.find_last_of('/') + 1), "machine_test");
  EXPECT_EQ(machine::programDir(), path.substr(0, path.find_last_of('/')));
  EXPECT_FALSE(machine::kernelText().empty());
}

}  // namespace
