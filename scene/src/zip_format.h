// The zip record layout the scene's archive reader and writer share: record
// signatures, fixed record sizes, compression methods and flag bits. All
// fields are little-endian.
#pragma once

#include <cstdint>

namespace qlm {
namespace scene {
namespace zipformat {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;

// Fixed parts of the records, without their variable-length fields.
constexpr uint64_t kLocalHeaderBytes = 30;
constexpr uint64_t kCentralRecordBytes = 46;
constexpr uint64_t kEndRecordBytes = 22;
constexpr uint64_t kZip64LocatorBytes = 20;
constexpr uint64_t kZip64EndBytes = 56;
constexpr uint64_t kMaxCommentBytes = 0xffff;

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagUtf8Names = 0x0800;

// A 32-bit size or offset, or a 16-bit disk number, of this value stands
// for the real one in the record's zip64 extra field.
constexpr uint32_t kZip64Marker32 = 0xffffffff;
constexpr uint16_t kZip64Marker16 = 0xffff;
constexpr uint16_t kZip64ExtraId = 0x0001;

}  // namespace zipformat
}  // namespace scene
}  // namespace qlm
