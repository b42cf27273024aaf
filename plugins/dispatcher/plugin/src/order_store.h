// The dispatcher's side of a failing orders database: the alarm raised
// while its writes fail, and the text that refuses a command it could not
// store.
#pragma once

#include <cstdint>
#include <string>

// Error raised in the error table while the orders database cannot store.
constexpr uint16_t kErrorStoreFailed = 52130;

// "order store failed: " and the database's reason.
std::string storeFailedText(const std::string& reason);
