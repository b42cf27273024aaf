// The "TextFile" sink of log.cfg, in place of Boost.Log's own: the same
// rotating text file (FileName, Target, RotationSize, RotationTimePoint as
// "hh:mm:ss", RotationInterval in seconds, MaxSize, MinFreeSpace, MaxFiles,
// ScanForFiles, Append, AutoFlush, Filter, Format), with repeated warning
// and error lines collapsed (repeat_filter.h). Private to utils.
#pragma once

namespace qlm {
namespace log {
void registerFileSinkFactory();
}
}  // namespace qlm
