// Private helpers of the parameter store shared by its source files.
#pragma once

#include <string>

namespace qlm {
namespace params_internal {

// Raises notice 57001 (parameter store failure) with an empty text.
void raiseStoreNotice();

// "<name>" as an SQL identifier: in double quotes, inner quotes doubled, so
// a plug-in name can never change the statement.
std::string quoteIdentifier(const std::string& name);

// Why a set's operation cannot reach the database.
extern const char* const DATABASE_NOT_OPEN;

}  // namespace params_internal
}  // namespace qlm
