// Text output from inside a signal handler (see signal_safe_writer.h).
#include "crash/signal_safe_writer.h"

#include <unistd.h>

#include <cerrno>

namespace qlm {
namespace host {
namespace crash {

// Formats text and numbers into a fixed buffer without allocation, stdio or locks, so a signal
// handler can use it. The Writer's output methods all end in put, which flushes when the buffer is
// full; the last part needs a flush of its own. A null string writes nothing.
Writer& Writer::text(const char* s) {
  if (!s) return *this;
  while (*s) put(*s++);
  return *this;
}

Writer& Writer::dec(uint64_t value) {
  char digits[24];
  formatUnsigned(value, digits, sizeof digits);
  return text(digits);
}

Writer& Writer::sdec(int64_t value) {
  if (value < 0) {
    put('-');
    // Negating INT64_MIN directly would overflow; adding 1 first and restoring it as unsigned
    // gives 9223372036854775808.
    return dec(static_cast<uint64_t>(-(value + 1)) + 1);
  }
  return dec(static_cast<uint64_t>(value));
}

Writer& Writer::hex(uint64_t value, int width) {
  static const char kDigits[] = "0123456789ABCDEF";
  char digits[16];
  for (int i = 15; i >= 0; --i) {
    digits[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  int start = 16 - width;
  if (start < 0) start = 0;
  // Never cut significant digits.
  while (start > 0 && digits[start - 1] != '0') --start;
  for (int i = start; i < 16; ++i) put(digits[i]);
  return *this;
}

Writer& Writer::mb(uint64_t kb) {
  dec(kb / 1024);
  put('.');
  // Thousandths, cut and not rounded: 1029 KB leaves 5, 5 * 1000 / 1024 is 4, and two padding
  // zeros make it 1.004.
  const uint64_t frac = (kb % 1024) * 1000 / 1024;
  if (frac < 100) put('0');
  if (frac < 10) put('0');
  return dec(frac);
}

void Writer::flush() {
  size_t done = 0;
  while (done < used_) {
    const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the unsent rest, so a dead descriptor cannot hold the handler here
    // and put has room again.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  used_ = 0;
}

void Writer::put(char c) {
  if (used_ == sizeof(buffer_)) flush();
  buffer_[used_++] = c;
}

size_t formatUnsigned(uint64_t value, char* out, size_t size) {
  if (size == 0) return 0;
  char reversed[24];
  size_t n = 0;
  // Runs at least once, so 0 gives "0"; the largest value has 20 digits and fits.
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && n < sizeof reversed);
  // One byte stays reserved for the terminator, and a short buffer keeps the leading digits: 1234
  // with size 3 gives "12".
  size_t length = 0;
  while (n && length + 1 < size) out[length++] = reversed[--n];
  out[length] = '\0';
  return length;
}

size_t copyText(char* out, size_t size, const char* in) {
  size_t i = 0;
  for (; in && in[i] && i + 1 < size; ++i) out[i] = in[i];
  out[i] = '\0';
  return i;
}

}  // namespace crash
}  // namespace host
}  // namespace qlm
