// User-data directory and file operations shared by the host, the framework,
// the model store and the plug-ins.
//
// Error reporting: operations that take an error code use std::error_code
// (from std::filesystem); copyFile(from, to, overwrite) throws
// std::filesystem::filesystem_error (derived from std::exception).
//
// The user-data directory defaults to $XDG_DATA_HOME/quelmar/, else
// $HOME/.local/share/quelmar/, else /tmp/quelmar/; the host replaces it with
// its option userDataDir before first use. The text always ends with "/", so
// both "UD/resources" and "UD" + "resources/scene/" form good paths.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qlm {
namespace utils {
namespace filesystem {

class FileSystem {
 public:
  static FileSystem* instance();

  // The user-data directory, ending with "/".
  std::string qlmUserDataDir() const;
  // Sets the user-data directory (a "/" is appended when missing; an empty
  // text restores the default). Does not create it.
  void setUserDataDir(const std::string& dir);
  static std::string defaultUserDataDir();

 private:
  FileSystem();
  mutable std::mutex lock_;  // guards dir_
  std::string dir_;
};

// True when the path exists (file, folder or anything else).
bool pathExists(const std::string& path);
// Creates a missing folder with its parents; true when it exists afterwards.
bool checkAndInitDir(const std::string& dir);
// Deletes a file (not a folder); true when it was deleted.
bool deleteFile(const std::string& path);
// dir "/" name "." extension (no dot for an empty extension; no doubled "/").
std::string constructPath(const std::string& dir, const std::string& name, const std::string& extension);

// Copies one file; replaces an existing target only when overwrite is true
// (else an existing target is an error). Throws filesystem_error.
void copyFile(const std::string& from, const std::string& to, bool overwrite);
// The same, reporting failure through ec; true on success.
bool copyFile(const std::string& source, const std::string& target, bool overwrite, std::error_code& ec);
// Copies the files of source and of its sub-folders into target (created when
// missing), keeping the sub-folder layout. An existing target file is
// replaced only when overwrite is true, else kept (not an error). A missing
// source is an error.
bool copyDirectorysWithFiles(const std::string& source, const std::string& target, bool overwrite,
                             std::error_code& ec);
// Total size in bytes of the regular files of dir and its sub-folders.
bool directorySize(const std::string& dir, std::uintmax_t& size, std::error_code& ec);
// Deletes the file of dir (not its sub-folders) with that extension ("cp" or
// ".cp") whose last write is oldest. True when one was deleted; false with
// ec clear when there was none.
bool deleteOldestWriteFileInDirectory(const std::string& dir, const std::string& extension, std::error_code& ec);
// Appends the paths (dir joined with the name) of the regular files of dir,
// with that extension ("" for all), of its sub-folders too when recursive,
// sorted by path. A missing folder adds nothing.
void filesInDirectory(std::vector<std::string>& files, const std::string& dir, const std::string& extension,
                      bool recursive);
// Replaces list with the regular files of folder with that extension ("" for
// all), sorted. withFolder true gives paths that begin with folder; false
// gives names relative to folder ("a.proto", "sub/b.proto"). recursive
// includes sub-folders. A missing folder sets ec.
bool listFilesInDirectory(std::vector<std::string>& list, const std::string& folder, const std::string& extension,
                          bool withFolder, bool recursive, std::error_code& ec);

// Reads the whole file as bytes; false when it cannot be opened or read.
bool readFile(const std::string& path, std::string& out);
// Writes content to a temporary file in the same folder, flushes it to disk
// and renames it over path, so a reader sees the old or the new content,
// never an empty or partial file. On failure: false, error says why, the old
// file is untouched and no temporary file is left behind.
bool writeFileAtomic(const std::string& path, std::string_view content, std::string& error);

}  // namespace filesystem
}  // namespace utils
}  // namespace qlm
