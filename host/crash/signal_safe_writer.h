// Text output from inside a signal handler: a small buffer written with
// write(2) and numbers formatted without printf. No allocation, no locks,
// no stdio, so the crash report can use it on any thread at any moment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlm {
namespace host {
namespace crash {

class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { flush(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& text(const char* s);
  Writer& dec(uint64_t value);
  Writer& sdec(int64_t value);
  // Upper-case hexadecimal, at least `width` digits (never cut).
  Writer& hex(uint64_t value, int width);
  // Kilobytes as megabytes with three decimals.
  Writer& mb(uint64_t kb);
  void flush();
  int fd() const { return fd_; }

 private:
  void put(char c);

  int fd_;
  size_t used_ = 0;
  char buffer_[2048];
};

// Writes `value` in decimal into `out` (terminated; at most size - 1
// digits) and returns the number of digits.
size_t formatUnsigned(uint64_t value, char* out, size_t size);

// Copies `in` into `out` (at most size - 1 characters, always terminated);
// the number of characters copied.
size_t copyText(char* out, size_t size, const char* in);

}  // namespace crash
}  // namespace host
}  // namespace qlm
