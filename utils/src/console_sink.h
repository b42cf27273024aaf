// The "ColorConsole" sink of log.cfg: a console sink that colours warning,
// error and fatal lines (yellow, light red, light magenta) when standard
// output is a terminal, and writes plain text otherwise.
#pragma once

namespace qlm {
namespace log {
void registerConsoleSinkFactory();
}
}  // namespace qlm
