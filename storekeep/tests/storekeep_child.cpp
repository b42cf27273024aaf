// Helper program of the storage tests, run as a child process:
//   storekeep_child burst <db>     saves orders with two blocks each, one
//                                  after the other, and prints
//                                  "committed <n>" after each, until killed
//   storekeep_child commands <db> <ms>
//                                  stores commands "c0", "c1" ... in the
//                                  journal, one after the other, printing
//                                  "stored <i>" after each; after every
//                                  100th it carries out (commits as done)
//                                  those up to 50 before, printing
//                                  "applied <i>", and pauses <ms> ms (a
//                                  scheduler's pass); until killed
//   storekeep_child readonly <db>  as an unprivileged user when started as
//                                  root: saves a block into a file it may
//                                  not write, then reads the order's blocks
// Log lines go to standard output, one message per line.
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/utility/setup/console.hpp>

#include "storekeep/dispatcher_storage.h"

using qlm::utils::db::BlockDO;
using qlm::utils::db::DispatcherStorage;
using qlm::utils::db::OrderDO;

namespace {

int burst(const std::string& path) {
  auto storage = DispatcherStorage::openAt(path);
  for (int i = 0; i < 1000000; ++i) {
    const std::string id = "o" + std::to_string(i);
    OrderDO order;
    order.id = id;
    order.state = "RUNNING";
    order.block_id_list = "b1,b2";
    order.update_time = i;
    storage->saveOrderDO(order);
    for (const char* blockId : {"b1", "b2"}) {
      BlockDO block;
      block.id = blockId;
      block.order_id = id;
      block.state = "CREATED";
      storage->saveBlockDO(block);
    }
    storage->updateOrderState(id, "WAITING");
    std::printf("committed %d\n", i);
    std::fflush(stdout);
  }
  return 0;
}

int commands(const std::string& path, int pauseMs) {
  auto storage = DispatcherStorage::openAt(path);
  std::vector<int64_t> seqs;
  size_t applied = 0;  // commands before this index are carried out
  for (int i = 0; i < 1000000; ++i) {
    int64_t seq = 0;
    if (!storage->journalCommand("c" + std::to_string(i), seq)) {
      std::printf("refused %d\n", i);
      return 4;
    }
    seqs.push_back(seq);
    std::printf("stored %d\n", i);
    std::fflush(stdout);
    if (i % 100 != 99) continue;
    const size_t upTo = static_cast<size_t>(i - 50);
    storage->holdWrites();
    for (; applied <= upTo; ++applied) storage->dropCommand(seqs[applied]);
    if (!storage->commitWrites()) {
      std::printf("commit failed %d\n", i);
      return 5;
    }
    std::printf("applied %zu\n", upTo);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
  return 0;
}

int readOnly(const std::string& path) {
  if (geteuid() == 0) {
    const gid_t nogroup = 65534;
    const uid_t nobody = 65534;
    if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0) {
      std::printf("cannot drop privileges\n");
      return 2;
    }
  }
  auto storage = DispatcherStorage::openAt(path);
  BlockDO block;
  block.id = "b2";
  block.order_id = "o1";
  storage->saveBlockDO(block);
  std::printf("saved\n");
  std::printf("blocks %zu\n", storage->getBlockDOsByOrderId("o1").size());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "commands") {
    boost::log::add_console_log(std::cout, boost::log::keywords::format = "%Message%",
                                boost::log::keywords::auto_flush = true);
    try {
      return commands(argv[2], std::atoi(argv[3]));
    } catch (const std::exception& e) {
      std::printf("exception %s\n", e.what());
      return 3;
    }
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: storekeep_child burst|readonly <db> | commands <db> <ms>\n");
    return 2;
  }
  boost::log::add_console_log(std::cout, boost::log::keywords::format = "%Message%",
                              boost::log::keywords::auto_flush = true);
  const std::string mode = argv[1];
  try {
    if (mode == "burst") return burst(argv[2]);
    if (mode == "readonly") return readOnly(argv[2]);
  } catch (const std::exception& e) {
    std::printf("exception %s\n", e.what());
    return 3;
  }
  return 2;
}
