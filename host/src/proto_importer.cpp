// Run-time schema import (see proto_importer.h).
#include "proto_importer.h"

#include <cstdio>
#include <cstdlib>

namespace qlm {
namespace host {

void MyMultiFileErrorCollector::AddError(const std::string& filename, int line, int column,
                                         const std::string& message) {
  std::fprintf(stderr, "%s:%d:%d:%s\n", filename.c_str(), line, column, message.c_str());
}

NProtoImporter* NProtoImporter::instance() {
  // Created on first use by the main thread and kept until the process ends.
  static NProtoImporter* importer = new NProtoImporter();
  return importer;
}

NProtoImporter::NProtoImporter() {
  importer_ = std::make_unique<google::protobuf::compiler::Importer>(&sourceTree_, &errors_);
  factory_ = std::make_unique<google::protobuf::DynamicMessageFactory>();
  const char* root = std::getenv("PROTO_PATH");
  sourceTree_.MapPath("", root ? root : "./proto");
}

bool NProtoImporter::importFile(const std::string& name) {
  if (importer_->Import(name) != nullptr) return true;
  std::fprintf(stderr, "import (%s) file descriptor error\n", name.c_str());
  return false;
}

}  // namespace host
}  // namespace qlm
