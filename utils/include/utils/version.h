// The framework's release: 3.3.4, build "release".
//
// The text getters write a zero-terminated text into buffer and return true
// when size is greater than the text's length; otherwise (or with a null
// buffer) they return false and leave the buffer untouched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlm {

uint32_t getMajorVersion();    // 3
uint32_t getMinorVersion();    // 3
uint32_t getPatchVersion();    // 4
uint32_t getVersionNumber();   // 3003004 = major*1000000 + minor*1000 + patch

bool getVersion(char* buffer, size_t size);      // "3.3.4"
bool getBuild(char* buffer, size_t size);        // "release"
bool getFullVersion(char* buffer, size_t size);  // "3.3.4+release"
bool getSourceID(char* buffer, size_t size);     // ""
bool getPreVersion(char* buffer, size_t size);   // ""

}  // namespace qlm
