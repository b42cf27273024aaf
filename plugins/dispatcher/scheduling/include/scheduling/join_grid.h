// JoinGrid: the end points of the robots' schedules in square cells, so
// that an order to be joined finds the robots whose schedule ends near its
// target without looking at every robot. A robot may be listed more than
// once and after its schedule changed (a look-up then gives a few robots
// too many, never one too few). Built by the scheduler for its join steps.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "planning/numeric.h"

class JoinGrid {
 public:
  // Empties the grid; cells of `cellSize` metres (at least 1 m).
  void reset(double cellSize);
  void add(const std::string& robot, const qlm::algorithm::Point& at);
  // The robots with an end point within `radius` of `at`, in name order,
  // each once.
  std::vector<std::string> near(const qlm::algorithm::Point& at, double radius) const;

 private:
  int64_t cellOf(double coordinate) const;
  static uint64_t key(int64_t cx, int64_t cy);

  double cellSize_ = 1.0;
  std::unordered_map<uint64_t, std::vector<std::pair<std::string, qlm::algorithm::Point>>> cells_;
};
