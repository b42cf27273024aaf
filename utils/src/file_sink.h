// The "CollapsingTextFile" sink of log.cfg: Boost.Log's rotating text file
// (its "TextFile" sink, a name the library keeps for its own) with repeated
// warning and error lines collapsed (repeat_filter.h). Settings as for
// "TextFile": FileName, Target, RotationSize, RotationTimePoint ("hh:mm:ss"
// only), RotationInterval (seconds), MaxSize, MinFreeSpace, MaxFiles,
// ScanForFiles, Append, AutoFlush, Filter, Format; and RepeatWindow, the
// collapsing window in seconds (10 when absent). Private to utils.
#pragma once

namespace qlm {
namespace log {
void registerFileSinkFactory();
}
}  // namespace qlm
