// The values that cross a service call, and their conversions.
//
// A service can be called from Lua (arguments read from the Lua stack) or
// from C++ through NPlugin::callService (arguments given as C++ values).
// Both paths turn their arguments into ServiceValues and the service reads
// its typed parameters from them with the same rules, so a service behaves
// the same whoever calls it:
//   text parameter:    a string as is; a number as Lua writes it ("%.14g",
//                      12 -> "12"); anything else, or a missing argument,
//                      gives the empty text.
//   integer parameter: a number truncated toward zero; a numeric text
//                      ("12", " 0x10 ") as that number; anything else, or a
//                      missing argument, gives 0; narrowed to 32 bits.
//   boolean result:    nil, none and false are false, everything else true.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <lua.hpp>

#include "core/export.h"

namespace qlm {
namespace core {

struct QLM_CORE_API ServiceValue {
  enum class Kind {
    None,      // no value at all (a service without result)
    Nil,       // Lua nil, or a missing argument
    Boolean,
    Number,
    String,
    TextList,  // a list of texts (service results only)
    Other      // a Lua value of another type (table, function, ...)
  };

  Kind kind = Kind::Nil;
  bool boolean = false;
  double number = 0.0;
  std::string text;
  std::vector<std::string> list;

  static ServiceValue none();
  static ServiceValue fromBool(bool value);
  static ServiceValue fromNumber(double value);
  static ServiceValue fromText(std::string value);
  static ServiceValue fromList(std::vector<std::string> value);

  // "nil", "boolean", "number", "string", "list", "no value", "other value".
  const char* kindName() const;
};

// Argument conversions (see the file comment).
QLM_CORE_API std::string serviceValueToText(const ServiceValue& value);
QLM_CORE_API int32_t serviceValueToInt(const ServiceValue& value);
QLM_CORE_API bool serviceValueToBool(const ServiceValue& value);
// A text result: a string, or a number in its Lua text form. False with the
// reason in `error` for any other value.
QLM_CORE_API bool serviceResultToText(const ServiceValue& value, std::string& out, std::string& error);
// A list-of-texts result. False with the reason for any other value.
QLM_CORE_API bool serviceResultToList(const ServiceValue& value, std::vector<std::string>& out, std::string& error);

// The Lua value at `index` (copied; the stack is unchanged). Call with the
// Lua lock held.
QLM_CORE_API ServiceValue readLuaValue(lua_State* L, int index);
// Pushes one value; returns how many were pushed (0 for None).
QLM_CORE_API int pushServiceValue(lua_State* L, const ServiceValue& value);

}  // namespace core
}  // namespace qlm
