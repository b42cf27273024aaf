// The processor registers of a fault (see register_dump.h).
#include "crash/register_dump.h"

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

namespace qlm {
namespace host {
namespace crash {

// Prints the register values saved at the moment of the fault, with the processor's branch chosen
// at compile time. They come from the context handed to crashHandler, since the live registers by
// then hold the handler's own work. The text goes into the caller's Writer, which writeReport
// flushes before the stack trace is written straight to the same descriptor.
void writeRegisters(Writer& w, const void* context) {
  w.text("\nRegisters:\n");
  if (!context) {
    w.text("<not available>\n");
    return;
  }
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  struct Named {
    const char* name;
    int index;
  };
  // Constant initialisers let this table exist before any crash, so no initialisation guard runs
  // inside the handler.
  static const Named kRegs[] = {{"RAX:", REG_RAX}, {"RBX:", REG_RBX}, {"RCX:", REG_RCX}, {"RDX:", REG_RDX},
                                {"RSI:", REG_RSI}, {"RDI:", REG_RDI}, {"R8: ", REG_R8},  {"R9: ", REG_R9},
                                {"R10:", REG_R10}, {"R11:", REG_R11}, {"R12:", REG_R12}, {"R13:", REG_R13},
                                {"R14:", REG_R14}, {"R15:", REG_R15}};
  for (const Named& r : kRegs) w.text(r.name).hex(static_cast<uint64_t>(g[r.index]), 16).text("\n");
  // One slot packs several selectors: CS in bits 0-15, GS in 16-31, FS in 32-47. A value of 0x33
  // prints CS 0033 and zeros for the other two.
  const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
  w.text("CS:RIP:").hex(segments & 0xFFFF, 4).text(":").hex(static_cast<uint64_t>(g[REG_RIP]), 16).text("\n");
  w.text("RSP:").hex(static_cast<uint64_t>(g[REG_RSP]), 16).text("  RBP:").hex(static_cast<uint64_t>(g[REG_RBP]), 16)
      .text("\n");
  w.text("FS:").hex((segments >> 32) & 0xFFFF, 4).text("  GS:").hex((segments >> 16) & 0xFFFF, 4).text("\n");
  w.text("Flags:").hex(static_cast<uint64_t>(g[REG_EFL]), 8).text("\n");
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    w.text("X").dec(static_cast<uint64_t>(i)).text(i < 10 ? ": " : ":").hex(uc->uc_mcontext.regs[i], 16).text("\n");
  }
  w.text("SP: ").hex(uc->uc_mcontext.sp, 16).text("\n");
  w.text("PC: ").hex(uc->uc_mcontext.pc, 16).text("\n");
  w.text("PSTATE:").hex(uc->uc_mcontext.pstate, 8).text("\n");
#else
  (void)uc;
  w.text("<not available on this processor>\n");
#endif
}

}  // namespace crash
}  // namespace host
}  // namespace qlm
