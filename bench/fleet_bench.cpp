// The whole server under a steady order stream, per fleet size.
//
// For each size N the driver generates a warehouse for N simulated robots,
// packs it with qlm_scene_pack as the scene of a fresh user-data directory,
// runs the real qlm on it (child process, simulation on, the order
// interface on free ports) and posts bin-to-bin orders to /setOrder at a
// steady rate (default one order per robot per minute). The first minute is
// warm-up and is not counted. Per size it prints:
//  - the dispatch pass time (the pass's locked steps) p50/p99/max, from the
//    dispatcher's "[PassTime][<us>]" trace lines;
//  - the p99 of each step of the pass, from the dispatcher's "[TCost]" lines,
//    which it writes for every pass at trace level;
//  - updateScene, the collision checks and the occupied paths after them,
//    p50/p99 in microseconds, alone and summed per pass, from the
//    dispatcher's "[SceneTime][<us>|<us>|<us>]" trace lines;
//  - orders finished per minute, in all and per robot (simple orders that
//    reached FINISHED inside the counted window, read from orders.sqlite
//    after the run), and the share of the orders due in the window that
//    finished in it (finished / due: below 1 when the fleet falls behind);
//  - POST /setOrder latency p50/p99/max under that load, open-loop: from
//    the time the order was due, not from when it was sent, so a stalled
//    intake shows in full (the client sets TCP_NODELAY); below the tables,
//    how late the sends started (a sender still waiting for an earlier
//    reply, or the driver's own wake-up), which is part of that latency;
//  - qlm's VmRSS at the start and at the end of the window, and its VmHWM;
//  - the start-up time to a ready HTTP API (/version answers) and to every
//    robot dispatchable (/robotsStatus);
//  - qlm's CPU use over the window, and the machine's load average.
//
// Orders stay in one zone by default (--orders zone): both bins of an order
// lie in the same module, one of the modules whose robots park there (the
// grid's last row may hold modules without robots: they get no orders), so
// an order is the same work for a robot at every fleet size and the
// finished share compares across sizes. With
// --orders site both bins are drawn from the whole site, so the routes grow
// with the site (about 23 m from bin to bin at 10 robots, 57 m at 100, 76 m
// at 300, 121 m at 1,000) while the rate per robot stays the same.
//
// The site: modules of ten robots side by side in rows. Each module has two
// rack aisles (one northbound, one southbound: they carry one-way traffic
// only, so robots never meet head-on in them) with a bin at every aisle
// node. Between two rows runs a pair of one-way cross aisles (eastbound and
// westbound) joined by U-turns at both ends. Off the cross aisles of its row
// each module has ten park spurs (one park point per robot, each robot
// starting there) and one charger spur.
//
//   fleet_bench [--sizes 10,100,300,1000] [--minutes 3] [--large-minutes 2]
//               [--rate 1] [--warmup 1] [--senders 4] [--keep] [--work dir]
//               [--debug-log] [--short] [--bin dir] [--orders zone|site]
//
// --minutes is the length of the order stream per size, warm-up included;
// --large-minutes applies to sizes of 500 robots and more. --short is the
// developer's run of a few minutes: 100 robots for 3 minutes unless
// --sizes or --minutes say otherwise. --debug-log adds qlm's debug lines in
// a file of the work folder. --keep leaves the work folder for inspection.
// --bin runs qlm from another program folder laid out as the build's bin/
// (a copy of an earlier build, say), so that one driver measures both
// sides of a change alike.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/free_ports.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kScenePack = QLM_BENCH_SCENE_PACK;
constexpr const char* kPortsVariable = "QLM_ORDER_ADAPTER_TCP_PORTS";

struct Options {
  std::vector<int> sizes{10, 100, 300, 1000};
  double minutes = 3.0;
  double largeMinutes = 2.0;
  double rate = 1.0;  // orders per robot per minute
  double warmupMinutes = 1.0;
  int senders = 4;
  bool keep = false;
  bool debugLog = false;
  std::string work;
  std::string bin = QLM_BENCH_BIN_DIR;  // qlm's program folder
  bool siteWideOrders = false;          // --orders site: bins anywhere on the site
};

// The developer's short run.
const std::vector<int> kShortSizes{100};
constexpr double kShortMinutes = 3.0;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "fleet_bench: " << why << "\n"
            << "usage: fleet_bench [--sizes 10,100,300,1000] [--minutes 3] [--large-minutes 2] [--rate 1]\n"
            << "                   [--warmup 1] [--senders 4] [--keep] [--work dir] [--debug-log] [--short]\n"
            << "                   [--bin dir] [--orders zone|site]\n";
  std::exit(2);
}

double positiveNumber(const std::string& text, const std::string& what) {
  try {
    size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == text.size() && value > 0 && value < 1e6) return value;
  } catch (const std::exception&) {
  }
  usage("bad value for " + what + ": " + text);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  bool sizesGiven = false;
  bool minutesGiven = false;
  bool shortRun = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--sizes") {
      sizesGiven = true;
      o.sizes.clear();
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) {
        const double n = positiveNumber(item, "--sizes");
        if (n != std::floor(n) || n > 5000) usage("a size is a whole number of robots up to 5000: " + item);
        o.sizes.push_back(static_cast<int>(n));
      }
      if (o.sizes.empty()) usage("--sizes is empty");
    } else if (arg == "--minutes") {
      minutesGiven = true;
      o.minutes = positiveNumber(value(), arg);
    } else if (arg == "--large-minutes") {
      o.largeMinutes = positiveNumber(value(), arg);
    } else if (arg == "--rate") {
      o.rate = positiveNumber(value(), arg);
    } else if (arg == "--warmup") {
      o.warmupMinutes = positiveNumber(value(), arg);
    } else if (arg == "--senders") {
      o.senders = static_cast<int>(positiveNumber(value(), arg));
      if (o.senders > 64) usage("at most 64 senders");
    } else if (arg == "--work") {
      o.work = value();
    } else if (arg == "--bin") {
      o.bin = value();
      if (!fs::exists(fs::path(o.bin) / "qlm")) usage("no qlm in " + o.bin);
    } else if (arg == "--orders") {
      const std::string kind = value();
      if (kind != "zone" && kind != "site") usage("--orders is zone or site: " + kind);
      o.siteWideOrders = kind == "site";
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--debug-log") {
      o.debugLog = true;
    } else if (arg == "--short") {
      shortRun = true;
    } else {
      usage("unknown option " + arg);
    }
  }
  if (shortRun) {
    if (!sizesGiven) o.sizes = kShortSizes;
    if (!minutesGiven) o.minutes = kShortMinutes;
    o.largeMinutes = o.minutes;
  }
  return o;
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// ---------------------------------------------------------------- the site

// Geometry of the generated warehouse (metres).
constexpr int kRobotsPerModule = 10;
constexpr double kModuleWidth = 10.0;
constexpr double kRowHeight = 20.0;       // from one cross-aisle pair to the next
constexpr double kLaneGap = 2.0;          // eastbound lane at y, westbound at y + 2
constexpr int kBinsPerAisle = 8;          // aisle nodes at 4, 6, ..., 18 above the pair
constexpr size_t kBinsPerModule = 2 * kBinsPerAisle;  // the module's two aisles, one after the other
constexpr double kSpurLength = 1.5;       // park and charger spurs
// Lane stations of a module, relative to its west edge: the two aisles
// (2.5 northbound, 7.5 southbound) and three spur stations in each gap.
const double kStations[] = {2.5, 3.75, 5.0, 6.25, 7.5, 8.75, 10.0, 11.25};
const int kSpurStations[] = {1, 2, 3, 5, 6, 7};  // indexes into kStations

struct Site {
  json map;
  json scene;
  std::vector<std::string> bins;  // module by module, kBinsPerModule each
  // The bins of the modules that have robots, module by module: the zones
  // of zone orders. The grid of modules is square-ish, so its last row may
  // hold modules without robots (10 modules in 4 rows of 3 at 100 robots);
  // their aisles carry traffic but get no orders of their own.
  std::vector<std::string> zoneBins;
  std::vector<std::string> robots;
};

class SiteBuilder {
 public:
  explicit SiteBuilder(int robots) : robots_(robots) {
    modules_ = (robots + kRobotsPerModule - 1) / kRobotsPerModule;
    rows_ = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(modules_)))));
    cols_ = (modules_ + rows_ - 1) / rows_;
  }

  Site build() {
    Site site;
    for (int i = 0; i < robots_; ++i) {
      char id[16];
      std::snprintf(id, sizeof(id), "R%04d", i + 1);
      site.robots.push_back(id);
    }
    for (int pair = 0; pair <= rows_; ++pair) crossAisles(pair);
    for (int row = 0; row < rows_; ++row) {
      for (int col = 0; col < cols_; ++col) {
        aisle(row, col, 0, true, site);
        aisle(row, col, 4, false, site);
      }
    }
    for (int m = 0; m < modules_; ++m) parking(m, site);
    site.zoneBins.assign(site.bins.begin(), site.bins.begin() + static_cast<std::ptrdiff_t>(modules_ * kBinsPerModule));
    checkZones(site);

    site.map = json{{"header",
                     {{"map_type", "2D-Map"},
                      {"map_name", "hall"},
                      {"min_pos", {{"x", -1}, {"y", -3}}},
                      {"max_pos", {{"x", cols_ * kModuleWidth + 3}, {"y", rows_ * kRowHeight + 6}}},
                      {"resolution", 0.02},
                      {"version", "1.0"}}},
                    {"advanced_point_list", points_},
                    {"advanced_curve_list", curves_},
                    {"bin_locations_list", json::array({json{{"bin_location_list", bins_}}})}};
    json robotList = json::array();
    json mapList = json::array();
    for (size_t i = 0; i < site.robots.size(); ++i) {
      robotList.push_back({{"id", site.robots[i]},
                           {"property",
                            {stringProperty("initialPosition", parkOf_[i]), stringProperty("initialArea", "Hall"),
                             {{"key", "is_simulation"}, {"type", "bool"}, {"bool_value", true}},
                             intProperty("chargeOnly", 15), intProperty("chargeNeed", 30),
                             intProperty("chargedOk", 60), intProperty("chargedFull", 90)}}});
      mapList.push_back({{"robot_id", site.robots[i]}, {"map_name", "hall.smap"}});
    }
    site.scene = json{{"name", "Generated warehouse"},
                      {"desc", std::to_string(robots_) + " simulated robots"},
                      {"robot_group", {{{"name", "Fleet"}, {"robot", robotList}}}},
                      {"areas",
                       {{{"name", "Hall"}, {"maps", mapList}, {"logical_map", {{"advanced_points", tags_}}}}}}};
    return site;
  }

 private:
  static json stringProperty(const std::string& key, const std::string& value) {
    return {{"key", key}, {"type", "string"}, {"string_value", value}};
  }
  static json intProperty(const std::string& key, int value) {
    return {{"key", key}, {"type", "int32"}, {"int32_value", value}};
  }

  std::string point(const std::string& prefix, const std::string& kind, double x, double y) {
    const std::string name = prefix + std::to_string(++pointCount_);
    points_.push_back({{"class_name", kind}, {"instance_name", name}, {"pos", {{"x", x}, {"y", y}}}, {"dir", 0.0}});
    where_[name] = {x, y};
    return name;
  }

  void path(const std::string& from, const std::string& to) {
    const auto& a = where_.at(from);
    const auto& b = where_.at(to);
    curves_.push_back({{"class_name", "StraightPath"},
                       {"instance_name", from + "-" + to},
                       {"start_pos", {{"instance_name", from}, {"pos", {{"x", a.first}, {"y", a.second}}}}},
                       {"end_pos", {{"instance_name", to}, {"pos", {{"x", b.first}, {"y", b.second}}}}}});
  }

  static double laneY(int pair, bool westbound) { return pair * kRowHeight + (westbound ? kLaneGap : 0.0); }

  // The eastbound and the westbound lane of one pair, with a U-turn at
  // each end; their nodes are kept for the aisles and spurs.
  void crossAisles(int pair) {
    std::vector<std::string> east;
    std::vector<std::string> west;
    auto station = [&](double x) {
      east.push_back(point("LM", "LocationMark", x, laneY(pair, false)));
      west.push_back(point("LM", "LocationMark", x, laneY(pair, true)));
    };
    station(1.0);  // the western U-turn, clear of the first aisle
    for (int col = 0; col < cols_; ++col) {
      for (double s : kStations) station(col * kModuleWidth + s);
    }
    for (size_t i = 0; i + 1 < east.size(); ++i) {
      path(east[i], east[i + 1]);
      path(west[i + 1], west[i]);
    }
    path(west.front(), east.front());
    path(east.back(), west.back());
    east_.push_back(east);
    west_.push_back(west);
  }

  // Each zone of zone orders lies in one module cell of the grid, and its
  // robots park in that cell: an order is then the same work at every
  // fleet size. Throws when the generated site breaks this.
  void checkZones(const Site& site) const {
    if (site.zoneBins.size() != static_cast<size_t>(modules_) * kBinsPerModule)
      throw std::logic_error("zone bins do not fill the modules with robots");
    for (size_t k = 0; k < site.zoneBins.size(); ++k) {
      const size_t zone = k / kBinsPerModule;
      const std::pair<int, int>& cell = binCell_.at(site.zoneBins[k]);
      const std::pair<int, int> robotsCell = parkCell_.at(zone * kRobotsPerModule);
      if (cell != robotsCell) {
        throw std::logic_error("bin " + site.zoneBins[k] + " of zone " + std::to_string(zone) +
                               " is not in the cell its robots park in");
      }
    }
  }

  // Lane node of station `s` (index into kStations) of module column `col`.
  static size_t laneIndex(int col, int s) { return 1 + static_cast<size_t>(col) * 8 + static_cast<size_t>(s); }

  // One one-way rack aisle of a row, across its pair of cross aisles and
  // up to the next pair, a bin at every node between.
  void aisle(int row, int col, int station, bool northbound, Site& site) {
    const double x = col * kModuleWidth + kStations[station];
    const size_t at = laneIndex(col, station);
    std::vector<std::string> nodes{east_[row][at], west_[row][at]};
    for (int k = 0; k < kBinsPerAisle; ++k) {
      const std::string ap = point("AP", "ActionPoint", x, row * kRowHeight + 4.0 + 2.0 * k);
      nodes.push_back(ap);
      const std::string bin = "B" + ap.substr(2);
      bins_.push_back({{"class_name", "BinLocation"},
                       {"instance_name", bin},
                       {"point_name", ap},
                       {"pos", {{"x", x}, {"y", where_[ap].second}}},
                       {"property",
                        {{{"key", "binTask"},
                          {"type", "json"},
                          {"string_value", R"([{"Load":{"operation":"JackLoad"}},{"Unload":{"operation":"JackUnload"}}])"}}}}});
      site.bins.push_back(bin);
      binCell_[bin] = {row, col};
    }
    nodes.push_back(east_[row + 1][at]);  // the next row's aisle goes on from here
    for (size_t i = 0; i + 1 < nodes.size(); ++i) {
      if (northbound) {
        path(nodes[i], nodes[i + 1]);
      } else {
        path(nodes[i + 1], nodes[i]);
      }
    }
  }

  // Park spurs for the module's robots and one charger spur, off the
  // cross aisles below the module's row: down from the eastbound lane, up
  // from the westbound lane.
  void parking(int module, Site& site) {
    const int row = module / cols_;
    const int col = module % cols_;
    const int first = module * kRobotsPerModule;
    const int count = std::min(kRobotsPerModule, robots_ - first);
    std::string chargeTag;
    for (int i = 0; i < count; ++i) {
      chargeTag += (i ? "," : "") + site.robots[static_cast<size_t>(first + i)] + ":1";
    }
    for (int k = 0; k <= count; ++k) {
      const bool up = k >= 6;
      const size_t at = laneIndex(col, kSpurStations[k % 6]);
      const std::string& lane = up ? west_[row][at] : east_[row][at];
      const auto& from = where_.at(lane);
      const double y = up ? from.second + kSpurLength : from.second - kSpurLength;
      const bool charger = k == count;
      const std::string spot = charger ? point("CP", "ChargePoint", from.first, y) : point("PP", "ParkPoint", from.first, y);
      path(lane, spot);
      path(spot, lane);
      const std::string tag = charger ? chargeTag : site.robots[static_cast<size_t>(first + k)] + ":1";
      tags_.push_back({{"instance_name", spot},
                       {"property", {{{"key", charger ? "chargePoint" : "parkPoint"}, {"type", "string"}, {"tag", tag}}}}});
      if (!charger) {
        parkOf_.push_back(spot);
        parkCell_.push_back({row, col});
      }
    }
  }

  int robots_;
  int modules_ = 0;
  int rows_ = 0;
  int cols_ = 0;
  int pointCount_ = 0;
  json points_ = json::array();
  json curves_ = json::array();
  json bins_ = json::array();
  json tags_ = json::array();
  std::map<std::string, std::pair<double, double>> where_;
  std::vector<std::vector<std::string>> east_;
  std::vector<std::vector<std::string>> west_;
  std::vector<std::string> parkOf_;  // by robot index
  std::vector<std::pair<int, int>> parkCell_;           // (row, column) of each robot's park point
  std::map<std::string, std::pair<int, int>> binCell_;  // (row, column) of each bin's aisle
};

// ------------------------------------------------------- the install tree

// Logging of the measured qlm: the dispatcher's pass-time and step-time
// trace lines alone in one file (no other component writes trace), warnings
// and worse in another, and with --debug-log everything from debug up in a
// third. Records no sink takes are dropped before they are formatted.
std::string logConfig(const fs::path& dir, bool debugLog) {
  std::string text = "[Core]\nFilter=\"%Severity% >= trace\"\n\n";
  text += "[Sinks.Pass]\nDestination=TextFile\nFilter=\"%Severity% = trace\"\nFileName=\"" +
          (dir / "pass.log").string() + "\"\nFormat=\"%Message%\"\nAutoFlush=true\n\n";
  text += "[Sinks.Warnings]\nDestination=TextFile\nFilter=\"%Severity% >= warning\"\nFileName=\"" +
          (dir / "warnings.log").string() +
          "\"\nFormat=\"[%TimeStamp%][%Severity%][%Plugin%][%Function%] %Message%\"\nAutoFlush=true\n";
  if (debugLog) {
    text += "\n[Sinks.Debug]\nDestination=TextFile\nFilter=\"%Severity% >= debug\"\nFileName=\"" +
            (dir / "debug.log").string() +
            "\"\nFormat=\"[%TimeStamp%][%Severity%][%Plugin%][%Function%] %Message%\"\nAutoFlush=true\n";
  }
  return text;
}

// Parameter values in robot.param before qlm first opens it, in the
// store's table format.
void storeParams(const fs::path& file, const std::string& table, const std::map<std::string, std::string>& rows) {
  fs::create_directories(file.parent_path());
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE IF NOT EXISTS \"" + table +
          "\" (Key TEXT NOT NULL UNIQUE, Type TEXT NOT NULL, Value TEXT NOT NULL, Mutable BOOLEAN NOT NULL)");
  for (const auto& row : rows) {
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO \"" + table + "\" VALUES (?, 'uint32', ?, 1)");
    insert.bind(1, row.first);
    insert.bind(2, row.second);
    insert.exec();
  }
}

int runTool(const std::vector<std::string>& args, const fs::path& output) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A folder laid out as qlm's program folder (qlm copied, so that it is its
// program folder; libraries, plug-ins, scripts, schemas and default assets
// linked from the build) with a user-data directory "ud" whose scene is the
// generated site.
struct Installation {
  fs::path root;
  uint16_t httpPort = 0;
  std::string tcpPorts;

  Installation(const fs::path& dir, const Site& site, const fs::path& bin, bool debugLog) : root(dir) {
    fs::create_directories(root);
    fs::copy_file(bin / "qlm", root / "qlm", fs::copy_options::overwrite_existing);
    for (const auto& entry : fs::directory_iterator(bin)) {
      if (entry.path().extension() == ".so") fs::create_symlink(entry.path(), root / entry.path().filename());
    }
    for (const char* name : {"plugins", "lua_scripts", "proto", "qlm.error", "assets"}) {
      if (fs::exists(bin / name)) fs::create_symlink(bin / name, root / name);
    }
    writeText(root / "qlm.cfg", "simulation=true\nuseNetProtocol=true\n");
    writeText(root / "log.cfg", logConfig(root, debugLog));

    const fs::path source = root / "site";
    fs::create_directories(source / "maps");
    writeText(source / "scene.json", site.scene.dump());
    writeText(source / "maps/hall.smap", site.map.dump());
    fs::create_directories(userData() / "resources/scene");
    const int packed = runTool({kScenePack, "--scene", (source / "scene.json").string(), "--maps",
                                (source / "maps").string(), "--model",
                                std::string(QLM_SOURCE_ROOT) + "/assets/demo/robot.model", "--out",
                                (userData() / "resources/scene/scene.zip").string()},
                               root / "pack.out");
    if (packed != 0) throw std::runtime_error("qlm_scene_pack failed, see " + (root / "pack.out").string());

    const auto ports = order_test::freePorts(7);
    httpPort = ports[0];
    storeParams(userData() / "resources/params/robot.param", "VyrOrderAdapter",
                {{"VyrHTTPServerPort", std::to_string(ports[0])},
                 {"VyrWebSocketServerPort", std::to_string(ports[1])}});
    for (size_t i = 2; i < 7; ++i) tcpPorts += (i > 2 ? "," : "") + std::to_string(ports[i]);
  }

  fs::path userData() const { return root / "ud"; }
};

// ------------------------------------------------------------- the child

class Qlm {
 public:
  Qlm(const Installation& inst) {
    const std::string program = (inst.root / "qlm").string();
    const std::vector<std::string> args{program, "--simulation=true", "--userDataDir=" + inst.userData().string(),
                                        "--logConfig=" + (inst.root / "log.cfg").string()};
    const std::string out = (inst.root / "qlm.out").string();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(inst.root.c_str()) != 0) _exit(126);
      setenv(kPortsVariable, inst.tcpPorts.c_str(), 1);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, STDIN_FILENO);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  ~Qlm() { stop(); }
  Qlm(const Qlm&) = delete;
  Qlm& operator=(const Qlm&) = delete;

  pid_t pid() const { return pid_; }

  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
    }
    return !exited_;
  }

  // Ends qlm with SIGINT (its own exit routine); SIGKILL when it has not
  // ended within a minute.
  void stop() {
    if (!running()) return;
    kill(pid_, SIGINT);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (running()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      exited_ = true;
      status_ = status;
    }
  }

  std::string endText() const {
    if (!exited_) return "running";
    if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
    return "?";
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

struct ProcFigures {
  long rssKiB = 0;
  long hwmKiB = 0;
  double cpuSeconds = 0;
};

ProcFigures readProc(pid_t pid) {
  ProcFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) f.hwmKiB = std::atol(line.c_str() + 6);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> v;
    for (std::string s; fields >> s;) v.push_back(s);
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    if (v.size() > 13) f.cpuSeconds = (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return f;
}

uintmax_t fileSize(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// What the pass log holds between two offsets: the "[PassTime][<us>]"
// lines (ms) and, per step label, the step times of the
// "[TCost][<label>|<ms>|...|Total|<ms>]" lines (labels in order of first
// appearance).
struct PassLog {
  std::vector<double> passMs;
  // Per pass: updateScene, collision checks, occupied paths, and their sum.
  std::array<std::vector<double>, 4> sceneUs;
  std::vector<std::string> stepLabels;
  std::map<std::string, std::vector<double>> stepMs;
};

void readStepTimes(const std::string& body, PassLog& out) {
  std::stringstream fields(body);
  for (std::string label, ms; std::getline(fields, label, '|') && std::getline(fields, ms, '|');) {
    auto it = out.stepMs.find(label);
    if (it == out.stepMs.end()) {
      out.stepLabels.push_back(label);
      it = out.stepMs.emplace(label, std::vector<double>()).first;
    }
    it->second.push_back(std::atof(ms.c_str()));
  }
}

PassLog readPassLog(const fs::path& log, uintmax_t from, uintmax_t to) {
  PassLog out;
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  const std::string passTag = "[PassTime][";
  const std::string stepTag = "[TCost][";
  const std::string sceneTag = "[SceneTime][";
  for (std::string line; static_cast<uintmax_t>(in.tellg()) < to && std::getline(in, line);) {
    if (line.rfind(passTag, 0) == 0) {
      out.passMs.push_back(std::atof(line.c_str() + passTag.size()) / 1000.0);
    } else if (line.rfind(stepTag, 0) == 0 && line.back() == ']') {
      readStepTimes(line.substr(stepTag.size(), line.size() - stepTag.size() - 1), out);
    } else if (line.rfind(sceneTag, 0) == 0) {
      std::array<double, 3> us{};
      if (std::sscanf(line.c_str() + sceneTag.size(), "%lf|%lf|%lf]", &us[0], &us[1], &us[2]) == 3) {
        for (size_t i = 0; i < us.size(); ++i) out.sceneUs[i].push_back(us[i]);
        out.sceneUs[3].push_back(us[0] + us[1] + us[2]);
      }
    }
  }
  return out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(std::ceil(p * values.size())) - (p > 0 ? 1 : 0));
  return values[at];
}

bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit, Qlm& qlm) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    if (!qlm.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// ----------------------------------------------------------- the orders

struct Sent {
  Clock::time_point due;
  double latencyMs = 0;  // from `due` to the reply
  bool ok = false;
  double lateMs = 0;  // from `due` to the send
};

// How long before an order is due its sender wakes.
constexpr std::chrono::milliseconds kEarlyWake{2};

// Posts order k at start + k * period on `senders` keep-alive connections
// without Nagle's delay. An order goes from one random bin to another of
// the same zone of `zoneSize` consecutive bins (0: the whole list). Its
// latency counts from the time it was due: an order that waits for a free
// sender while the others wait for replies counts that wait too.
class OrderStream {
 public:
  OrderStream(uint16_t port, const std::vector<std::string>& bins, size_t zoneSize, double perSecond, int senders,
              Clock::time_point start, Clock::time_point end)
      : port_(port), bins_(bins), zoneSize_(zoneSize), period_(1.0 / perSecond), start_(start), end_(end) {
    for (int i = 0; i < senders; ++i) threads_.emplace_back([this] { send(); });
  }
  ~OrderStream() { join(); }

  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::string firstError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstError_;
  }

 private:
  void send() {
    httplib::Client client("127.0.0.1", port_);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(60, 0);
    for (;;) {
      const long k = next_++;
      const auto due = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k * period_));
      if (due >= end_) return;
      // Woken a little early, the sender waits out the rest awake: on a busy
      // machine a sleeping thread wakes milliseconds late (p99 about 9 ms at
      // a load of 9 on 8 cores), and that delay is the driver's, not the
      // server's. It spins without yielding: a yield hands the processor to
      // any other runnable thread for up to a whole time slice, and under
      // load that made the sender start milliseconds after the order was due.
      std::this_thread::sleep_until(due - kEarlyWake);
      while (Clock::now() < due) {
      }
      std::mt19937 random(static_cast<uint32_t>(k) * 2654435761u + 1);
      std::uniform_int_distribution<size_t> pick(0, bins_.size() - 1);
      const size_t from = pick(random);
      size_t to = from;
      if (zoneSize_ == 0 || zoneSize_ >= bins_.size()) {
        while (to == from) to = pick(random);
      } else {
        const size_t first = from / zoneSize_ * zoneSize_;
        const size_t count = std::min(zoneSize_, bins_.size() - first);
        std::uniform_int_distribution<size_t> inZone(0, count - 1);
        while (to == from) to = first + inZone(random);
      }
      const json order{{"id", "bench-" + std::to_string(k)}, {"fromLoc", bins_[from]}, {"toLoc", bins_[to]}};
      Sent s;
      s.due = due;
      s.lateMs = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
      auto reply = client.Post("/setOrder", order.dump(), "application/json");
      s.latencyMs = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
      std::string error;
      if (!reply) {
        error = "no reply: " + httplib::to_string(reply.error());
      } else if (reply->status != 200) {
        error = "status " + std::to_string(reply->status) + ": " + reply->body;
      } else {
        const json body = json::parse(reply->body, nullptr, false);
        s.ok = body.is_object() && body.value("code", -1) == 0;
        if (!s.ok) error = "reply " + reply->body;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(s);
      if (!error.empty() && firstError_.empty()) firstError_ = error;
    }
  }

  uint16_t port_;
  const std::vector<std::string>& bins_;
  size_t zoneSize_;
  double period_;
  Clock::time_point start_;
  Clock::time_point end_;
  std::atomic<long> next_{0};
  std::mutex mutex_;  // guards sent_ and firstError_
  std::vector<Sent> sent_;
  std::string firstError_;
  std::vector<std::thread> threads_;
};

// ------------------------------------------------------------ one size

struct Result {
  int robots = 0;
  double measuredMinutes = 0;
  size_t passes = 0;
  double passP50 = NAN, passP99 = NAN, passMax = NAN;
  std::vector<std::pair<std::string, double>> stepP99;  // by step label, in pass order
  // updateScene, collision checks, occupied paths, their sum: p50 and p99 us.
  std::array<double, 4> sceneP50{NAN, NAN, NAN, NAN}, sceneP99{NAN, NAN, NAN, NAN};
  long finished = 0;
  long finishedAll = 0;
  long stored = 0;
  std::map<std::string, long> states;
  size_t due = 0, postFailures = 0;
  double postP50 = NAN, postP99 = NAN, postMax = NAN;
  double lateP50 = NAN, lateP99 = NAN;  // of the sends after their due time
  ProcFigures atStart, atEnd;
  double apiSeconds = NAN;       // start to /version answering
  double fleetSeconds = NAN;     // start to every robot dispatchable
  double loadStart = NAN, loadEnd = NAN;  // the machine's 1-minute load average
  double archiveMiB = 0;
  std::string end;
  std::string note;
};

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = NAN;
  in >> load;
  return in ? load : NAN;
}

double secondsSince(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// How many robots of /robotsStatus report "dispatchable" true.
size_t dispatchableRobots(httplib::Client& client) {
  auto reply = client.Get("/robotsStatus");
  if (!reply || reply->status != 200) return 0;
  const json status = json::parse(reply->body, nullptr, false);
  if (!status.is_object() || !status.contains("report") || !status["report"].is_array()) return 0;
  size_t count = 0;
  for (const json& robot : status["report"]) {
    if (robot.is_object() && robot.value("dispatchable", false)) ++count;
  }
  return count;
}

void readPassFigures(const PassLog& log, Result& r) {
  r.passes = log.passMs.size();
  r.passP50 = percentile(log.passMs, 0.50);
  r.passP99 = percentile(log.passMs, 0.99);
  if (!log.passMs.empty()) r.passMax = *std::max_element(log.passMs.begin(), log.passMs.end());
  for (const std::string& label : log.stepLabels) r.stepP99.emplace_back(label, percentile(log.stepMs.at(label), 0.99));
  for (size_t i = 0; i < r.sceneP99.size(); ++i) {
    r.sceneP50[i] = percentile(log.sceneUs[i], 0.50);
    r.sceneP99[i] = percentile(log.sceneUs[i], 0.99);
  }
}

void readOrderFigures(const fs::path& file, int64_t fromUnix, int64_t toUnix, Result& r) {
  try {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement states(db, "SELECT state, COUNT(*) FROM SimpleOrder GROUP BY state");
    while (states.executeStep()) {
      r.states[states.getColumn(0).getString()] = states.getColumn(1).getInt64();
      r.stored += states.getColumn(1).getInt64();
    }
    SQLite::Statement finished(db,
                               "SELECT COUNT(*) FROM SimpleOrder WHERE state = 'FINISHED' AND terminate_time >= ? "
                               "AND terminate_time <= ?");
    finished.bind(1, static_cast<int64_t>(fromUnix));
    finished.bind(2, static_cast<int64_t>(toUnix));
    if (finished.executeStep()) r.finished = finished.getColumn(0).getInt64();
    r.finishedAll = r.states.count("FINISHED") ? r.states["FINISHED"] : 0;
  } catch (const std::exception& e) {
    r.note += std::string("orders.sqlite: ") + e.what() + "; ";
  }
}

Result runSize(int robots, double minutes, const Options& options, const fs::path& dir) {
  Result r;
  r.robots = robots;
  std::cerr << "[" << robots << " robots] generating the site in " << dir << std::endl;
  const Site site = SiteBuilder(robots).build();
  Installation inst(dir, site, options.bin, options.debugLog);
  r.archiveMiB = static_cast<double>(fileSize(inst.userData() / "resources/scene/scene.zip")) / (1024.0 * 1024.0);
  std::cerr << "[" << robots << " robots] " << site.bins.size() << " bins, " << site.map["advanced_point_list"].size()
            << " points, " << site.map["advanced_curve_list"].size() << " paths, "
            << site.zoneBins.size() / kBinsPerModule << " order zones, archive " << r.archiveMiB
            << " MiB; starting qlm" << std::endl;

  const auto started = Clock::now();
  Qlm qlm(inst);
  httplib::Client probe("127.0.0.1", inst.httpPort);
  probe.set_connection_timeout(1, 0);
  probe.set_read_timeout(30, 0);
  const fs::path passLog = inst.root / "pass.log";
  const bool up = waitFor([&] { return static_cast<bool>(probe.Get("/version")); }, std::chrono::seconds(600), qlm);
  if (up) r.apiSeconds = secondsSince(started);
  const bool ready = up && waitFor([&] { return dispatchableRobots(probe) >= site.robots.size(); },
                                   std::chrono::seconds(600), qlm);
  if (ready) r.fleetSeconds = secondsSince(started);
  const bool passing = up && waitFor([&] { return fileSize(passLog) > 0; }, std::chrono::seconds(60), qlm);
  if (!passing) {
    qlm.stop();
    r.end = qlm.endText();
    r.note = "qlm did not come up (see " + (inst.root / "qlm.out").string() + ")";
    return r;
  }
  if (!ready) r.note += "not every robot became dispatchable; ";
  std::cerr << "[" << robots << " robots] API after " << r.apiSeconds << " s, fleet dispatchable after "
            << r.fleetSeconds << " s; orders for " << minutes << " min" << std::endl;

  const double perSecond = robots * options.rate / 60.0;
  const auto streamStart = Clock::now();
  const auto windowStart = streamStart + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options.warmupMinutes * 60.0));
  const auto streamEnd =
      streamStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60.0));
  OrderStream stream(inst.httpPort, options.siteWideOrders ? site.bins : site.zoneBins,
                     options.siteWideOrders ? 0 : kBinsPerModule, perSecond,
                     options.senders, streamStart, streamEnd);

  std::this_thread::sleep_until(windowStart);
  const int64_t windowFromUnix = unixSeconds();
  const uintmax_t passFrom = fileSize(passLog);
  r.atStart = readProc(qlm.pid());
  r.loadStart = loadAverage();
  while (Clock::now() < streamEnd && qlm.running()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t windowToUnix = unixSeconds();
  const uintmax_t passTo = fileSize(passLog);
  bool alive = qlm.running();
  if (alive) r.atEnd = readProc(qlm.pid());
  r.loadEnd = loadAverage();
  r.measuredMinutes = std::chrono::duration<double>(Clock::now() - windowStart).count() / 60.0;
  // Replies still awaited are part of the figures: the stream ends once
  // every due order has its reply (or its time-out).
  stream.join();
  alive = alive && qlm.running();
  qlm.stop();
  r.end = alive ? "ran through (" + qlm.endText() + " after SIGINT)" : "ENDED EARLY: " + qlm.endText();

  // qlm goes on without a site when its scene store refuses the archive (for
  // one over the store's bound on unpacked bytes, say): nothing measured
  // then means anything.
  {
    std::ifstream warnings(inst.root / "warnings.log");
    for (std::string line; std::getline(warnings, line);) {
      if (line.find("Read scene.zip error") != std::string::npos) {
        r.note += "SCENE REFUSED: " + line.substr(line.find("Read scene.zip error")) + "; ";
        break;
      }
    }
  }
  readPassFigures(readPassLog(passLog, passFrom, passTo), r);

  std::vector<double> latencies;
  std::vector<double> lateness;
  for (const Sent& s : stream.sent()) {
    if (s.due < windowStart) continue;
    ++r.due;
    if (!s.ok) ++r.postFailures;
    latencies.push_back(s.latencyMs);
    lateness.push_back(s.lateMs);
  }
  r.lateP50 = percentile(lateness, 0.50);
  r.lateP99 = percentile(lateness, 0.99);
  r.postP50 = percentile(latencies, 0.50);
  r.postP99 = percentile(latencies, 0.99);
  if (!latencies.empty()) r.postMax = *std::max_element(latencies.begin(), latencies.end());
  if (r.postFailures) r.note += "first failed post: " + stream.firstError() + "; ";

  readOrderFigures(inst.userData() / "resources/db/orders.sqlite", windowFromUnix, windowToUnix, r);
  return r;
}

std::string fixed(double v, int digits = 1) {
  if (std::isnan(v)) return "-";
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(digits);
  out << v;
  return out.str();
}

void printFigures(const std::vector<Result>& results) {
  std::cout << "robots | window min | passes | pass p50 ms | pass p99 ms | pass max ms | finished/min | "
               "finished/min/robot | finished/due | POST p50 ms | POST p99 ms | POST max ms | due (failed) | "
               "VmRSS start MiB | VmRSS end MiB | VmHWM MiB | CPU % | API s | fleet s | load | archive MiB\n";
  std::cout << "---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---\n";
  for (const Result& r : results) {
    const double cpu = r.measuredMinutes > 0 && r.atEnd.cpuSeconds > 0
                           ? 100.0 * (r.atEnd.cpuSeconds - r.atStart.cpuSeconds) / (r.measuredMinutes * 60.0)
                           : NAN;
    const double perMinute = r.measuredMinutes > 0 ? r.finished / r.measuredMinutes : NAN;
    std::cout << r.robots << " | " << fixed(r.measuredMinutes, 2) << " | " << r.passes << " | " << fixed(r.passP50, 2)
              << " | " << fixed(r.passP99, 2) << " | " << fixed(r.passMax, 2) << " | " << fixed(perMinute) << " | "
              << fixed(r.robots > 0 ? perMinute / r.robots : NAN, 3) << " | "
              << fixed(r.due > 0 ? static_cast<double>(r.finished) / r.due : NAN, 2) << " | " << fixed(r.postP50, 2)
              << " | " << fixed(r.postP99, 2) << " | " << fixed(r.postMax, 2) << " | " << r.due << " ("
              << r.postFailures << ") | " << fixed(r.atStart.rssKiB / 1024.0) << " | "
              << fixed(r.atEnd.rssKiB / 1024.0) << " | " << fixed(r.atEnd.hwmKiB / 1024.0) << " | " << fixed(cpu, 0)
              << " | " << fixed(r.apiSeconds) << " | " << fixed(r.fleetSeconds) << " | " << fixed(r.loadStart)
              << "-" << fixed(r.loadEnd) << " | " << fixed(r.archiveMiB) << "\n";
  }
}

// One row per size, one column per step label (in the order the pass runs
// them; a step a size never ran shows "-").
void printSteps(const std::vector<Result>& results) {
  std::vector<std::string> labels;
  for (const Result& r : results) {
    for (const auto& step : r.stepP99) {
      if (std::find(labels.begin(), labels.end(), step.first) == labels.end()) labels.push_back(step.first);
    }
  }
  if (labels.empty()) return;
  std::cout << "\nstep p99 ms (from \"[TCost]\", whole ms)\n\nrobots";
  for (const std::string& label : labels) std::cout << " | " << label;
  std::cout << "\n---";
  for (size_t i = 0; i < labels.size(); ++i) std::cout << "|---";
  std::cout << "\n";
  for (const Result& r : results) {
    std::cout << r.robots;
    for (const std::string& label : labels) {
      double value = NAN;
      for (const auto& step : r.stepP99) {
        if (step.first == label) value = step.second;
      }
      std::cout << " | " << fixed(value, 0);
    }
    std::cout << "\n";
  }
}

// updateScene and the collision step, microseconds per pass.
void printSceneSteps(const std::vector<Result>& results) {
  std::cout << "\nscene and collision steps p50/p99 us (from \"[SceneTime]\")\n\n"
            << "robots | updateScene | collision checks | occupied paths | sum per pass\n---|---|---|---|---\n";
  for (const Result& r : results) {
    std::cout << r.robots;
    for (size_t i = 0; i < r.sceneP99.size(); ++i) {
      std::cout << " | " << fixed(r.sceneP50[i], 0) << "/" << fixed(r.sceneP99[i], 0);
    }
    std::cout << "\n";
  }
}

void print(const std::vector<Result>& results, const Options& options) {
  std::cout << "\nfleet_bench: " << options.rate << " order(s) per robot per minute, "
            << (options.siteWideOrders ? "bins anywhere on the site" : "both bins in one module") << ", first "
            << options.warmupMinutes << " min not counted; POST latency from the time each order was due\n\n";
  printFigures(results);
  printSteps(results);
  printSceneSteps(results);
  std::cout << "\n";
  for (const Result& r : results) {
    std::cout << r.robots << " robots: qlm " << r.end << "; stored simple orders " << r.stored << " (";
    bool first = true;
    for (const auto& s : r.states) {
      std::cout << (first ? "" : ", ") << s.first << " " << s.second;
      first = false;
    }
    std::cout << "); finished in the window " << r.finished << ", in all " << r.finishedAll
              << "; POST sent after due (in its latency) p50/p99 " << fixed(r.lateP50, 2) << "/" << fixed(r.lateP99, 2)
              << " ms";
    if (!r.note.empty()) std::cout << "; " << r.note;
    std::cout << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Options options = parseOptions(argc, argv);
  fs::path work = options.work.empty() ? fs::temp_directory_path() / ("fleet_bench." + std::to_string(getpid()))
                                       : fs::path(options.work);
  fs::create_directories(work);
  std::vector<Result> results;
  for (int robots : options.sizes) {
    const double minutes = robots >= 500 ? options.largeMinutes : options.minutes;
    if (minutes <= options.warmupMinutes) usage("the run must be longer than the warm-up");
    const fs::path dir = work / ("fleet-" + std::to_string(robots));
    fs::remove_all(dir);
    try {
      results.push_back(runSize(robots, minutes, options, dir));
    } catch (const std::exception& e) {
      Result failed;
      failed.robots = robots;
      failed.note = e.what();
      results.push_back(failed);
    }
    print({results.back()}, options);
  }
  if (results.size() > 1) print(results, options);
  if (options.keep) {
    std::cout << "work folder kept: " << work << "\n";
  } else {
    fs::remove_all(work);
  }
  return 0;
}
