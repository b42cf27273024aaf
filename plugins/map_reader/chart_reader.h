// ChartReader: the plug-in that owns the site map. It keeps one map in
// memory, loads it from the maps folder of the user-data directory (JSON
// ".smap" files, or the older text ".map" files when the parameter
// UseNewMap is false), publishes it on the topic "qlm.protocol.Message_Map"
// and offers the services changeMap, reloadMap, sendMapImmediately and
// getCurrentMapName. The current map's name survives restarts in the
// runtime-data store "map" under the key "map".
//
// A load always goes into a new message that replaces the current map only
// when the load succeeded: a failed load leaves the current map, its name
// and both MD5s as they were.
//
// Lock order: mapMutex_, then the robot information record's lock, then the
// publisher's lock (publication happens with mapMutex_ held, so a map
// subscriber must not call back into changeMap, reloadMap or
// getCurrentMapName from its call-back).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/nplugin.h"
#include "core/param.h"
#include "map/map.pb.h"
#include "runtime_data_db.h"

class ChartReader : public qlm::NPluginInterface {
 public:
  using Message_Map = qlm::protocol::Message_Map;

  // Fatal codes an operator sees in the error table.
  static constexpr uint16_t kParseError = 50100;        // JSON or normal map does not convert
  static constexpr uint16_t kOpenError = 50101;         // map file or stored name unreadable
  static constexpr uint16_t kUnusedError = 50102;       // never raised, cleared with the others
  static constexpr uint16_t kNoContentError = 50103;    // no normal point, normal line or RSSI point
  static constexpr uint16_t kNoHeaderError = 50104;     // no header
  static constexpr uint16_t kResolutionError = 50105;   // resolution below 1e-6

  // changeMap results.
  static constexpr int32_t kChangeFailed = -1;
  static constexpr int32_t kChangeUnchanged = 0;
  static constexpr int32_t kChangeSameNormalMap = 1;
  static constexpr int32_t kChangeLoaded = 2;

  // One map file read and converted: what the steps of a load produce for
  // the caller, or the fatal code and line of the step that failed.
  struct MapLoad {
    std::string bytes;                 // the file's content
    std::string fileMd5;               // MD5 of the bytes
    std::string normalMd5;             // MD5 of the normal map (after conversion)
    std::unique_ptr<Message_Map> map;  // the completed, scaled map on success
    uint16_t fatal = 0;                // the code to raise on failure
    std::string error;                 // the failure's log text (empty: none)
  };

  ChartReader();
  ~ChartReader() override;

  void loadFromConfigFile() override;
  void setSubscriberCallBack() override;
  void run() override;

  // Services.
  void sendMapImmediately();
  int32_t changeMap(const std::string& name);
  bool reloadMap();
  std::vector<std::string> getCurrentMapName();

  // JSON map loading, in the order a load runs them.
  // Reads the file in binary mode and computes its MD5.
  static bool readMapFile(const std::string& path, MapLoad& load);
  // Converts the bytes into a new map, computes the normal-map MD5, adds the
  // virtual lines, checks the content, removes duplicate points and scales
  // to millimetres.
  static bool convertJsonMap(const std::string& name, MapLoad& load);
  // Adds a "VirtualLine" twin for every "ForbiddenLine" advanced line.
  static void addForbiddenVirtualLines(Message_Map& map);
  // Sorts the normal and RSSI points by x, then y, and drops exact repeats.
  static void makePointUnique(Message_Map& map);
  // Metres to millimetres; false (resolution set to 20) when the
  // resolution is below 1e-6.
  static bool scaleMapToMillimetres(Message_Map& map);
  // The normal map (the lists a robot localises against) as compact JSON.
  static bool normalMapJson(const Message_Map& map, std::string& json, std::string& error);

  // Clears the map reader's fatal codes (queued on the thread pool).
  static void clearMapErrors();

  // A map name is a bare file name: no path separator, no "..", no control
  // character, not empty.
  static bool isSafeMapName(const std::string& name);

  // The file of a map name in the maps folder ("smap" or "map") in `path`.
  // False, with the open failure in `load`, when a symbolic link leads it
  // out of the maps folder or to nothing: no map is read through it.
  bool locateMap(const std::string& name, const std::string& extension, std::string& path, MapLoad& load) const;

 private:
  // Copies the default map asset into the maps folder when no default map
  // is there yet; false with the reason when it cannot, or when the default
  // map's file is a link out of the maps folder.
  bool provideDefaultMap(std::string& error);
  // Reads the text map of a name into load.map; on failure load holds the
  // fatal code and line to raise.
  bool readTextMap(const std::string& name, MapLoad& load) const;
  // Makes `map` the current map (the old one is destroyed) and marks a map
  // as loaded.
  void installMap(std::unique_ptr<Message_Map> map);
  // Stamps map_directory with the map MD5 and publishes. mapMutex_ held.
  void publishCurrentMap();
  // Queues clearMapErrors on the process-wide thread pool; nobody waits. The
  // clear is skipped when a map error was raised after it was queued.
  void queueClearMapErrors();

  const std::string mapsDir_;
  const std::string defaultMapTarget_;
  qlm::utils::runtimedatadb::RuntimeDataDB store_;
  qlm::Param<bool> useNewMap_;

  std::mutex mapMutex_;               // guards map_, mapName_, mapMd5_, normalMd5_
  std::unique_ptr<Message_Map> map_;  // the current map (null until one loaded)
  std::string mapName_;               // name of the current map's file
  std::string mapMd5_;                // MD5 of the current JSON map's file
  std::string normalMd5_;             // MD5 of the current JSON map's normal map
  std::atomic<bool> loaded_{false};   // a map has been loaded and may be published
};
