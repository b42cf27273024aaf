// Sites for the topology tests and benchmarks, as map records ready for
// buildMapTables: the demo site's maps read from assets/demo/maps, a plain
// grid of 1 m two-way straight curves, and a seeded mixed grid with one-way,
// Bezier, arc and degenerate curves and missing links.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "planning/topology_input.h"

namespace qlm {
namespace algorithm {
namespace test {

inline std::string pointName(int32_t id) { return "LM" + std::to_string(id); }

// The road network of a map file in the scene's JSON map format.
inline MapInput readMapFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  const nlohmann::json map = nlohmann::json::parse(in);
  auto pos = [](const nlohmann::json& j) { return Point{j.value("x", 0.0), j.value("y", 0.0)}; };
  MapInput out;
  out.fileName = path.substr(path.find_last_of('/') + 1);
  for (const auto& p : map.value("advanced_point_list", nlohmann::json::array())) {
    PointInput point{p.at("instance_name"), "", pos(p.value("pos", nlohmann::json::object())), p.value("dir", 0.0),
                     p.value("ignore_dir", false)};
    for (const auto& prop : p.value("property", nlohmann::json::array())) {
      if (prop.value("key", "") == "label") point.label = prop.value("string_value", "");
    }
    out.points.push_back(point);
  }
  for (const auto& c : map.value("advanced_curve_list", nlohmann::json::array())) {
    CurveInput curve;
    curve.name = c.value("instance_name", "");
    curve.className = c.value("class_name", "");
    curve.startName = c.at("start_pos").value("instance_name", "");
    curve.endName = c.at("end_pos").value("instance_name", "");
    curve.start = pos(c.at("start_pos").value("pos", nlohmann::json::object()));
    curve.end = pos(c.at("end_pos").value("pos", nlohmann::json::object()));
    curve.control1 = pos(c.value("control_pos1", nlohmann::json::object()));
    curve.control2 = pos(c.value("control_pos2", nlohmann::json::object()));
    for (const auto& prop : c.value("property", nlohmann::json::array())) {
      if (prop.value("key", "") == "direction") curve.backward = prop.value("int32_value", 0) == 1;
    }
    out.curves.push_back(curve);
  }
  return out;
}

inline MapInput demoFloor(int floor) {
  return readMapFile(std::string(QLM_SOURCE_ROOT) + "/assets/demo/maps/floor" + std::to_string(floor) + ".smap");
}

inline CurveInput curveBetween(const char* className, int32_t from, int32_t to, Point a, Point b) {
  CurveInput c;
  c.className = className;
  c.startName = pointName(from);
  c.endName = pointName(to);
  c.name = c.startName + "-" + c.endName;
  c.start = a;
  c.end = b;
  return c;
}

// cols x rows landmarks `spacing` apart from `origin`, ids from firstId row
// by row; link(map, from, to, a, b) adds the curves between each pair of
// neighbours (ids from, to at a, b).
template <typename Link>
MapInput gridMap(const std::string& fileName, int cols, int rows, double spacing, int32_t firstId, Point origin,
                 Link link) {
  MapInput map;
  map.fileName = fileName;
  auto id = [&](int c, int r) { return firstId + r * cols + c; };
  auto at = [&](int c, int r) { return Point{origin.x + c * spacing, origin.y + r * spacing}; };
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      map.points.push_back(PointInput{pointName(id(c, r)), "", at(c, r), 0.0, false});
      const int next[2][2] = {{c + 1, r}, {c, r + 1}};
      for (const auto& [nc, nr] : next) {
        if (nc < cols && nr < rows) link(map, id(c, r), id(nc, nr), at(c, r), at(nc, nr));
      }
    }
  }
  return map;
}

// cols x rows landmarks 1 m apart (ids from 1, row by row), each pair of
// neighbours linked both ways by straight curves.
inline MapInput straightGrid(int cols, int rows) {
  return gridMap("grid.smap", cols, rows, 1.0, 1, Point{0, 0}, [](MapInput& map, int32_t from, int32_t to, Point a, Point b) {
    map.curves.push_back(curveBetween("StraightPath", from, to, a, b));
    map.curves.push_back(curveBetween("StraightPath", to, from, b, a));
  });
}

// cols x rows landmarks `spacing` apart from `origin` (ids from firstId);
// neighbours are linked by a seeded mix: mostly two-way straight curves,
// some one-way, some Bezier, arc or degenerate curves both ways, some not at
// all.
inline MapInput mixedGrid(int cols, int rows, double spacing, uint32_t seed, int32_t firstId = 1,
                          Point origin = {0, 0}) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto link = [&](MapInput& map, int32_t from, int32_t to, Point a, Point b) {
    // A sideways bulge of up to a third of the spacing.
    const double bulge = (unit(rng) - 0.5) * spacing * 0.66;
    const Point side{-(b.y - a.y) / spacing * bulge, (b.x - a.x) / spacing * bulge};
    const Point c1{a.x + (b.x - a.x) / 3 + side.x, a.y + (b.y - a.y) / 3 + side.y};
    const Point c2{a.x + 2 * (b.x - a.x) / 3 + side.x, a.y + 2 * (b.y - a.y) / 3 + side.y};
    const Point mid{(a.x + b.x) / 2 + side.x, (a.y + b.y) / 2 + side.y};
    const double kind = unit(rng);
    if (kind < 0.05) return;  // no link
    if (kind < 0.15) {        // one way
      map.curves.push_back(curveBetween("StraightPath", from, to, a, b));
      return;
    }
    const char* cls = kind < 0.65 ? "StraightPath" : kind < 0.8 ? "BezierPath" : kind < 0.9 ? "ArcPath" : "DegenerateBezier";
    CurveInput forth = curveBetween(cls, from, to, a, b);
    CurveInput back = curveBetween(cls, to, from, b, a);
    if (std::string(cls) == "ArcPath") {
      forth.control1 = back.control1 = mid;
    } else {
      forth.control1 = back.control2 = c1;
      forth.control2 = back.control1 = c2;
    }
    map.curves.push_back(forth);
    map.curves.push_back(back);
  };
  return gridMap("mixed" + std::to_string(seed) + ".smap", cols, rows, spacing, firstId, origin, link);
}

}  // namespace test
}  // namespace algorithm
}  // namespace qlm
