// Cost of reading scene archives: the demo scene set into the scene store,
// and archives built to cost memory and time (a few bytes claiming a
// gigabyte; four directory records over one deflate stream of a gigabyte of
// zeros; a stream that unpacks far beyond its claim). Each benchmark
// reports, beside the time, "peak_MiB": how far the process's peak resident
// memory rose above its size before the runs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "scene/scene.h"
#include "scene/testing/demo_scene.h"
#include "scene/zip_reader.h"
#include "utils/sys_monitor.h"

namespace {

using qlm::scene::ZipLimits;
using qlm::scene::ZipReader;
using qlm::utils::system::SysMonitor;

void put16(std::vector<char>& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::vector<char>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

// A raw deflate stream of `count` zero bytes, made without holding them.
std::string deflatedZeros(uint64_t count, uint32_t& crc) {
  const std::string block(1 << 20, '\0');
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  char buffer[1 << 16];
  crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  for (uint64_t left = count; left > 0 || z.avail_in > 0;) {
    const bool last = left <= block.size();
    if (z.avail_in == 0) {
      const uInt n = static_cast<uInt>(last ? left : block.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
      z.avail_in = n;
      crc = static_cast<uint32_t>(crc32(crc, z.next_in, n));
      left -= n;
    }
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (left == 0 && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

// One local header with `data` (deflated), and `records` directory records
// that all point at it, each claiming `claim` unpacked bytes.
std::vector<char> archiveOver(const std::string& data, uint32_t crc, uint32_t claim, int records) {
  std::vector<char> out;
  auto shared = [&](const std::string& name) {
    put16(out, 20);  // version needed
    put16(out, 0);   // flags
    put16(out, 8);   // deflated
    put32(out, 0);   // time and date
    put32(out, crc);
    put32(out, static_cast<uint32_t>(data.size()));
    put32(out, claim);
    put16(out, static_cast<uint16_t>(name.size()));
    put16(out, 0);  // extra field
  };
  put32(out, 0x04034b50);
  shared("vyr.scene");
  out.insert(out.end(), {'v', 'y', 'r', '.', 's', 'c', 'e', 'n', 'e'});
  out.insert(out.end(), data.begin(), data.end());
  const uint32_t directory = static_cast<uint32_t>(out.size());
  for (int i = 0; i < records; ++i) {
    const std::string name = i == 0 ? "vyr.scene" : "copy" + std::to_string(i);
    put32(out, 0x02014b50);
    put16(out, 20);  // made by
    shared(name);
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0);  // external attributes
    put32(out, 0);  // local header offset
    out.insert(out.end(), name.begin(), name.end());
  }
  const uint32_t size = static_cast<uint32_t>(out.size()) - directory;
  put32(out, 0x06054b50);
  put32(out, 0);  // disks
  put16(out, static_cast<uint16_t>(records));
  put16(out, static_cast<uint16_t>(records));
  put32(out, size);
  put32(out, directory);
  put16(out, 0);
  return out;
}

// Starts the peak anew from the current size (Linux: 5 into clear_refs).
double resetPeakKiB() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return SysMonitor::processPhysicalMemoryKB();
}

void reportPeak(benchmark::State& state, double baseKiB) {
  state.counters["peak_MiB"] = (SysMonitor::processMaxPhysicalMemoryKB() - baseKiB) / 1024.0;
}

// Opens and reads every entry; the reader must refuse.
void readAll(benchmark::State& state, const std::vector<char>& archive, const ZipLimits& limits) {
  const double base = resetPeakKiB();
  for (auto _ : state) {
    std::string error;
    auto reader = ZipReader::open(archive, error, limits);
    bool ok = reader != nullptr;
    for (size_t i = 0; ok && i < reader->entries().size(); ++i) {
      std::string out;
      ok = reader->read(reader->entries()[i].name, out, error);
    }
    if (ok) state.SkipWithError("a hostile archive was read");
    benchmark::DoNotOptimize(error);
  }
  reportPeak(state, base);
}

ZipLimits generous() {
  ZipLimits limits;
  limits.maxEntryBytes = limits.maxTotalBytes = 8ull << 30;
  return limits;
}

// `records` directory records over one stream of `zeros` zero bytes, each
// claiming `claim` bytes, read with the scene's bounds or generous ones.
void BM_Hostile(benchmark::State& state, uint64_t zeros, uint32_t claim, int records, bool sceneBounds) {
  uint32_t crc = 0;
  const std::string data = deflatedZeros(zeros, crc);
  const std::vector<char> archive = archiveOver(data, crc, claim, records);
  state.counters["archive_bytes"] = static_cast<double>(archive.size());
  readAll(state, archive, sceneBounds ? ZipLimits() : generous());
}

void BM_DemoSceneLoad(benchmark::State& state) {
  std::vector<char> archive;
  std::string error;
  if (!qlm::scene::testing::readDemoScene(archive, error, QLM_BENCH_BIN_DIR)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double base = resetPeakKiB();
  for (auto _ : state) {
    if (!qlm::scene::Scene::Instance()->set(archive, error)) state.SkipWithError(error.c_str());
  }
  reportPeak(state, base);
  state.counters["archive_bytes"] = static_cast<double>(archive.size());
}

}  // namespace

BENCHMARK_CAPTURE(BM_Hostile, ClaimsAGigabyte, 3, 1u << 30, 1, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Hostile, FourRecordsShareAGigabyteStream, 1ull << 30, 1u << 30, 4, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Hostile, GigabyteStreamClaimingAKilobyte, 1ull << 30, 1024, 1, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DemoSceneLoad)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
