// The scene store: the process-wide holder of the site description. A scene
// is a zip archive holding "vyr.scene" (the scene as protobuf JSON of
// qlm::protocol::vyr::Message_Scene) and, per robot, its model
// "robots/<id>/models/robot.model" and its maps "robots/<id>/maps/<map>"
// (a map file is a JSON Message_Map, or a zip archive holding "0.smap").
// The host sets the scene at start, the order interface when a new scene is
// uploaded; every site-aware plug-in reads it and follows the change signal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/signals2.hpp>

#include "map/map.pb.h"
#include "vyr/scene.pb.h"

namespace qlm {
namespace scene {

class ZipReader;

class Scene {
 public:
  using ChangedSlot = std::function<void(qlm::protocol::vyr::Message_Scene_Changes)>;

  // One loaded archive: its reader (safe to read from several threads), the
  // MD5 of every file entry's content, computed when it was loaded (folder
  // entries have none), and the scene its "vyr.scene" holds. Never changed
  // once loaded.
  struct Archive {
    std::shared_ptr<const ZipReader> zip;
    std::map<std::string, std::string> entryMd5;  // entry name -> MD5 of its content
    qlm::protocol::vyr::Message_Scene scene;
  };

  // Name of the scene file inside the archive.
  static constexpr const char* kSceneEntry = "vyr.scene";
  // Where an archive set with `store` true is kept, below the user-data
  // directory.
  static constexpr const char* kStoredArchive = "resources/scene/scene.zip";
  // Bounds for archives from outside: the archive itself, all entries
  // unpacked, one entry unpacked, the number of entries. The archive holds
  // every robot's own copy of its maps, so the unpacked total grows with the
  // fleet: a site of 1,000 robots whose maps take 2 MB each unpacks to about
  // 2 GB, while the copies compress into a small archive. A load keeps the
  // archive packed and unpacks one entry at a time (to check it and take its
  // MD5), so its memory is bounded by the archive and one entry; the
  // unpacked total bounds only its time (a few seconds per GB).
  static constexpr uint64_t kMaxArchiveBytes = 512ull << 20;
  static constexpr uint64_t kMaxUnpackedBytes = 4ull << 30;
  static constexpr uint64_t kMaxEntryBytes = 64ull << 20;
  static constexpr uint64_t kMaxEntries = 100000;

  static Scene* Instance();

  // Replaces the scene with the archive in `archive`. The archive is checked
  // whole first (a zip within the bounds above, no password-protected or
  // damaged entry, a "vyr.scene" that is a valid scene); when `store` is
  // true it is then written to the user-data directory (kStoredArchive,
  // replaced atomically) so that it survives a restart; storing and
  // switching to the new scene happen under one lock for every caller, so
  // the stored archive is always the running scene's. On any failure the
  // current scene stays, the result is false and `error` says why. On
  // success every slot of the change signal is called on this thread.
  bool set(const std::vector<char>& archive, std::string& error, bool store = false);
  // The same with the caller's archive taken over (the vector may be left
  // empty, whatever the outcome): the scene keeps these bytes instead of a
  // copy, so an upload is not held twice.
  bool set(std::vector<char>&& archive, std::string& error, bool store = false);

  // The current scene archive. False (and `archive` emptied) while no scene
  // has been set.
  bool get(std::vector<char>& archive, std::string& error) const;

  // A copy of the current scene; empty while no scene has been set.
  qlm::protocol::vyr::Message_Scene getSceneMessage() const;

  // The map `mapName` of robot `robotId` ("robots/<id>/maps/<mapName>"; the
  // ".smap" ending may be left out). A map archived as a zip is read from
  // its entry "0.smap". A map that is missing or does not parse is returned
  // empty, without header (has_header() false).
  qlm::protocol::Message_Map getRobotMap(const std::string& robotId,
                                         const std::string& mapName) const;

  // The MD5 text of the current "vyr.scene" entry (of empty content while no
  // scene has been set), as qlm::utils::code::md5 gives it.
  std::string md5() const;

  // The current archive, shared: reader, entry MD5s and scene message of
  // the same scene. Null while no scene has been set.
  std::shared_ptr<const Archive> archive() const;

  // Connects a slot to the change signal. Slots run synchronously on the
  // thread that changed the scene, after the change; a slot that throws is
  // logged and does not keep the other slots from running. Slots must not
  // call set().
  boost::signals2::connection connectChangedSignal(const ChangedSlot& slot);

 private:
  // One loaded scene; replaced whole, never changed.
  struct State : Archive {
    std::shared_ptr<const std::vector<char>> archive;
    std::string md5;
  };

  Scene() = default;
  std::shared_ptr<const State> state() const;
  // Loads `archive` into `out`, which keeps a copy of it, or the bytes of
  // `owned` (the same archive) taken over when it is given.
  bool load(const std::vector<char>& archive, std::vector<char>* owned, State& out, std::string& error) const;
  bool setArchive(const std::vector<char>& archive, std::vector<char>* owned, std::string& error, bool store);
  bool storeArchive(const std::vector<char>& archive, std::string& error) const;

  // Lock order: setMutex_, then stateMutex_.
  std::mutex setMutex_;                   // held by set() while it stores the archive and switches state_
  mutable std::shared_mutex stateMutex_;  // guards state_
  std::shared_ptr<const State> state_;
  boost::signals2::signal<void(qlm::protocol::vyr::Message_Scene_Changes)> changed_;
};

}  // namespace scene
}  // namespace qlm
