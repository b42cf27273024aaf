// The processor registers of a fault, as the crash report lists them, from
// the context a signal handler receives. Signal-safe.
#pragma once

#include "crash/signal_safe_writer.h"

namespace qlm {
namespace host {
namespace crash {

// Writes "\nRegisters:\n" and one line per register (x86-64 and AArch64;
// a note on other processors or without a context).
void writeRegisters(Writer& w, const void* context);

}  // namespace crash
}  // namespace host
}  // namespace qlm
