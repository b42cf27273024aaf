// Shared by the benchmarks that read many stored orders: an orders.sqlite
// filled with orders of several blocks each.
#pragma once

#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "storekeep/dispatcher_storage.h"

namespace bench_support {

// Creates the storage's tables in `path` and adds `orders` orders of
// `blocks` blocks each ("order-<n>", four states in turn, forty robots,
// external id "ext-order-<n>"). The rows go in through one transaction on a
// connection of its own: saving them one by one would take most of a run.
inline void seedOrders(const std::string& path, int orders, int blocks) {
  qlm::utils::db::DispatcherStorage::openAt(path);  // creates the tables
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(db);
  SQLite::Statement order(db,
                          "INSERT INTO \"Order\" VALUES (?, ?, '', 0, 0, ?, ?, 0, 'b0,b1,b2,b3,b4', 0, ?, "
                          "'LM1,LM2', 'group', 0, '', ?, 0, ?)");
  SQLite::Statement block(db,
                          "INSERT INTO \"Block\" VALUES (?, ?, 'FINISHED', ?, 'JackLoad', '', '', '{}', '', "
                          "'', -1, ?)");
  const char* states[] = {"RUNNING", "FINISHED", "STOPPED", "WAITING"};
  for (int i = 0; i < orders; ++i) {
    const std::string id = "order-" + std::to_string(i);
    order.bind(1, id);
    order.bind(2, states[i % 4]);
    order.bind(3, static_cast<int64_t>(1700000000 + i));
    order.bind(4, static_cast<int64_t>(1700000000 + i));
    order.bind(5, "AGV-" + std::to_string(i % 40));
    order.bind(6, "ext-" + id);
    order.bind(7, static_cast<int64_t>(1700000000 + i));
    order.exec();
    order.reset();
    for (int b = 0; b < blocks; ++b) {
      block.bind(1, "b" + std::to_string(b));
      block.bind(2, id);
      block.bind(3, "LM" + std::to_string(b));
      block.bind(4, static_cast<int64_t>(1700000000 + i));
      block.exec();
      block.reset();
    }
  }
  tx.commit();
}

}  // namespace bench_support
