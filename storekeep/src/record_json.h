// The JSON form of stored records in the paged query replies.
#pragma once

#include <nlohmann/json.hpp>

#include "storekeep/records.h"

namespace qlm {
namespace utils {
namespace db {

// Without current_block_index, block_id_list and update_time; "keyRoute"
// (key_route cut at ",") only when key_route is not empty.
nlohmann::json orderToJson(const OrderDO& order);
// "blockId" for id; "recognize" only when the stored value is 0 or more.
nlohmann::json blockToJson(const BlockDO& block);
// Without state_poster_id, external_id and update_time. The receive time's
// key is spelled "recevieTime": clients read it so.
nlohmann::json simpleOrderToJson(const SimpleOrderDO& simpleOrder);

}  // namespace db
}  // namespace utils
}  // namespace qlm
