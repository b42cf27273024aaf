// Run-time import of the message schemas (.proto files) of "./proto", so a
// broken or inconsistent schema is reported on standard error when the host
// starts. The importer, its descriptors and a dynamic message factory stay
// for the life of the process.
//
// The schema root is the folder named by the environment variable
// PROTO_PATH, else "./proto"; names are resolved relative to it.
#pragma once

#include <memory>
#include <string>

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/dynamic_message.h>

namespace qlm {
namespace host {

// Writes each schema error as "file:line:col:message" on standard error.
class MyMultiFileErrorCollector : public google::protobuf::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& filename, int line, int column, const std::string& message) override;
};

class NProtoImporter {
 public:
  static NProtoImporter* instance();

  // Imports `name` (relative to the schema root) and what it imports; false,
  // with "import (<name>) file descriptor error" on standard error, when no
  // descriptor could be built.
  bool importFile(const std::string& name);

 private:
  NProtoImporter();
  google::protobuf::compiler::DiskSourceTree sourceTree_;
  MyMultiFileErrorCollector errors_;
  std::unique_ptr<google::protobuf::compiler::Importer> importer_;
  std::unique_ptr<google::protobuf::DynamicMessageFactory> factory_;
};

}  // namespace host
}  // namespace qlm
