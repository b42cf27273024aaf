// JSON map loading of the map reader: reading a ".smap" file, its two MD5s
// (of the file's bytes and of its normal map), the conversion into a map
// message, the added virtual lines, the content checks, the removal of
// duplicate points and the scaling from metres to millimetres.
//
// A load builds a new message and hands it to the caller only when every
// step succeeded; the caller decides whether it replaces the current map.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "chart_reader.h"
#include "utils/code.h"
#include "utils/logger/logger.h"

namespace {

using qlm::protocol::Message_Map;
using qlm::protocol::Message_MapPos;

const char* const kOpenFailed = "Can not open map: ";
const char* const kForbiddenLine = "ForbiddenLine";
const char* const kVirtualLine = "VirtualLine";

// Metres in the file, millimetres in memory.
const double kScale = 1000.0;
// Smallest usable resolution (metres per cell), and the value an unusable
// one is replaced with.
const double kMinResolution = 1e-6;
const double kFallbackResolution = 20.0;

// Largest map file read into memory. Real site maps stay far below; the
// bound keeps a stray file from exhausting memory.
const std::streamoff kMaxMapFileBytes = std::streamoff(1) << 30;

void scale(Message_MapPos* pos) {
  pos->set_x(pos->x() * kScale);
  pos->set_y(pos->y() * kScale);
}

template <typename List>
void scaleAll(List* list) {
  for (auto& pos : *list) {
    pos.set_x(pos.x() * kScale);
    pos.set_y(pos.y() * kScale);
  }
}

// Orders NaN after every number, so the sort below always has a strict
// weak order (a file may spell a coordinate "NaN").
bool coordinateLess(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

bool pointLess(const std::pair<double, double>& a, const std::pair<double, double>& b) {
  if (coordinateLess(a.first, b.first)) return true;
  if (coordinateLess(b.first, a.first)) return false;
  return coordinateLess(a.second, b.second);
}

// Sorts the (x, y) pairs of a point list by x, then y, and drops every pair
// equal to its predecessor; every remaining entry holds only its two
// coordinates.
template <typename List>
void uniquePoints(List* list) {
  std::vector<std::pair<double, double>> points;
  points.reserve(list->size());
  for (const auto& pos : *list) points.emplace_back(pos.x(), pos.y());
  std::sort(points.begin(), points.end(), pointLess);
  points.erase(std::unique(points.begin(), points.end()), points.end());
  list->Clear();
  for (const auto& point : points) {
    auto* pos = list->Add();
    pos->set_x(point.first);
    pos->set_y(point.second);
  }
}

}  // namespace

bool ChartReader::readMapFile(const std::string& path, MapLoad& load) {
  load.fatal = kOpenError;
  load.error = kOpenFailed + path;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) return false;
  if (size > kMaxMapFileBytes) {
    load.error += " (larger than " + std::to_string(kMaxMapFileBytes) + " bytes)";
    return false;
  }
  file.seekg(0, std::ios::beg);
  std::string bytes(static_cast<size_t>(size), '\0');
  if (size > 0 && !file.read(&bytes[0], size)) return false;
  load.bytes = std::move(bytes);
  load.fileMd5 = qlm::utils::code::md5(load.bytes);
  load.fatal = 0;
  load.error.clear();
  return true;
}

bool ChartReader::normalMapJson(const Message_Map& map, std::string& json, std::string& error) {
  Message_Map normal;
  *normal.mutable_normal_pos_list() = map.normal_pos_list();
  *normal.mutable_normal_line_list() = map.normal_line_list();
  *normal.mutable_rssi_pos_list() = map.rssi_pos_list();
  *normal.mutable_reflector_pos_list() = map.reflector_pos_list();
  *normal.mutable_tag_pos_list() = map.tag_pos_list();
  *normal.mutable_external_device_list() = map.external_device_list();
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = false;
  options.always_print_enums_as_ints = true;
  options.preserve_proto_field_names = false;
  json.clear();
  const auto status = google::protobuf::util::MessageToJsonString(normal, &json, options);
  if (!status.ok()) {
    error = status.message().ToString();
    return false;
  }
  return true;
}

bool ChartReader::convertJsonMap(const std::string& name, MapLoad& load) {
  auto map = std::make_unique<Message_Map>();
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  options.case_insensitive_enum_parsing = false;
  const auto status = google::protobuf::util::JsonStringToMessage(load.bytes, map.get(), options);
  // The text is not needed any more; a large map should not be held twice.
  std::string().swap(load.bytes);
  if (!status.ok()) {
    load.fatal = kParseError;
    load.error = "Parse map " + name + " error: " + status.message().ToString();
    return false;
  }

  std::string normal, error;
  if (!normalMapJson(*map, normal, error)) {
    load.fatal = kParseError;
    load.error = "Parse normal map " + name + " error: " + error;
    return false;
  }
  load.normalMd5 = qlm::utils::code::md5(normal);

  addForbiddenVirtualLines(*map);
  if (!map->has_header()) {
    load.fatal = kNoHeaderError;
    load.error = "Parse map error: map " + name + "'s header is not found";
    return false;
  }
  // Reflector and tag marks alone do not let a robot localise.
  if (map->normal_pos_list_size() == 0 && map->normal_line_list_size() == 0 && map->rssi_pos_list_size() == 0) {
    load.fatal = kNoContentError;
    load.error = "Parse map error: map " + name + " has no normal point or line";
    return false;
  }
  makePointUnique(*map);
  if (!scaleMapToMillimetres(*map)) {
    load.fatal = kResolutionError;
    load.error.clear();
    return false;
  }
  load.map = std::move(map);
  load.fatal = 0;
  load.error.clear();
  return true;
}

void ChartReader::addForbiddenVirtualLines(Message_Map& map) {
  // The length is read on every step: appended lines are visited too, and
  // being virtual lines they end the walk.
  for (int i = 0; i < map.advanced_line_list_size(); ++i) {
    if (map.advanced_line_list(i).class_name() != kForbiddenLine) continue;
    const auto forbidden = map.advanced_line_list(i);  // copy: Add() may move the list
    auto* added = map.add_advanced_line_list();
    added->set_class_name(kVirtualLine);
    added->set_instance_name(forbidden.instance_name());
    auto* line = added->mutable_line();
    line->mutable_start_pos()->set_x(forbidden.line().start_pos().x());
    line->mutable_start_pos()->set_y(forbidden.line().start_pos().y());
    line->mutable_end_pos()->set_x(forbidden.line().end_pos().x());
    line->mutable_end_pos()->set_y(forbidden.line().end_pos().y());
  }
}

void ChartReader::makePointUnique(Message_Map& map) {
  QLM_LOG_TEXT(info, "Before make normal points unique: " + std::to_string(map.normal_pos_list_size()));
  uniquePoints(map.mutable_normal_pos_list());
  QLM_LOG_TEXT(info, "After make normal points unique: " + std::to_string(map.normal_pos_list_size()));
  QLM_LOG_TEXT(info, "Before make rssi points unique: " + std::to_string(map.rssi_pos_list_size()));
  uniquePoints(map.mutable_rssi_pos_list());
  QLM_LOG_TEXT(info, "After make rssi points unique: " + std::to_string(map.rssi_pos_list_size()));
}

bool ChartReader::scaleMapToMillimetres(Message_Map& map) {
  auto* header = map.mutable_header();
  scale(header->mutable_min_pos());
  scale(header->mutable_max_pos());
  // "Not at least 1e-6" also refuses NaN.
  if (!(header->resolution() >= kMinResolution)) {
    header->set_resolution(kFallbackResolution);
    return false;
  }
  header->set_resolution(header->resolution() * kScale);

  scaleAll(map.mutable_normal_pos_list());
  scaleAll(map.mutable_rssi_pos_list());
  scaleAll(map.mutable_reflector_pos_list());
  scaleAll(map.mutable_tag_pos_list());
  for (auto& line : *map.mutable_normal_line_list()) {
    scale(line.mutable_start_pos());
    scale(line.mutable_end_pos());
  }
  for (auto& point : *map.mutable_advanced_point_list()) scale(point.mutable_pos());
  for (auto& line : *map.mutable_advanced_line_list()) {
    scale(line.mutable_line()->mutable_start_pos());
    scale(line.mutable_line()->mutable_end_pos());
  }
  for (auto& curve : *map.mutable_advanced_curve_list()) {
    scale(curve.mutable_start_pos()->mutable_pos());
    scale(curve.mutable_end_pos()->mutable_pos());
    scale(curve.mutable_control_pos1());
    scale(curve.mutable_control_pos2());
  }
  for (auto& area : *map.mutable_advanced_area_list()) scaleAll(area.mutable_pos_group());
  return true;
}
