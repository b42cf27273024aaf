/*
 * Holds a fixed table of shuttle runs and turns an entry plus an order id into either JSON order
 * form.
 */
#include "e2e/support/shuttles.h"

namespace e2e {

const std::vector<Shuttle>& shuttles() {
  static const std::vector<Shuttle> all = {
      {"AMR-01", "A-01", "A-03", 7},
      {"AMR-05", "B-01", "B-02", 7},
      {"AMR-06", "B-04", "B-05", 6},
  };
  return all;
}

json binToBin(const std::string& id, const Shuttle& s) {
  // Block ids derive from the order id, so "o1" gives "o1-load" and "o1-unload".
  return {{"id", id},
          {"vehicle", s.robot},
          {"complete", true},
          {"blocks",
           {{{"blockId", id + "-load"}, {"location", s.from}, {"binTask", "Load"}},
            {{"blockId", id + "-unload"}, {"location", s.to}, {"binTask", "Unload"}}}}};
}

json simpleBinToBin(const std::string& id, const Shuttle& s) {
  return {{"id", id}, {"vehicle", s.robot}, {"fromLoc", s.from}, {"toLoc", s.to}};
}

std::string lastLines(const std::string& output, size_t keep) {
  // Counts bytes, not lines, so the tail may begin mid-line: 30005 bytes with keep 30000 start at
  // offset 5.
  return output.size() <= keep ? output : output.substr(output.size() - keep);
}

}  // namespace e2e
