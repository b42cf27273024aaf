// The order manager's table of robot orders by id: an ordered map (walks
// go in id order and an order never moves while it is held) with a hash
// index beside it, so that looking an order up by id does not walk a tree
// of tens of thousands of ended orders. Every change goes through this
// class, which keeps the index in step; the map itself is never handed out
// for changing. No lock of its own: used under the dispatcher lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "orders/robot_order.h"

class OrderTable {
 public:
  using Map = std::map<std::string, RobotOrder>;
  using key_type = Map::key_type;
  using mapped_type = Map::mapped_type;
  using value_type = Map::value_type;
  using size_type = Map::size_type;
  using iterator = Map::iterator;  // the key stays const: no change of the table through it
  using const_iterator = Map::const_iterator;

  OrderTable();
  OrderTable(const OrderTable& other);
  OrderTable(OrderTable&& other);
  OrderTable& operator=(const OrderTable& other);
  OrderTable& operator=(OrderTable&& other);
  ~OrderTable() = default;

  iterator begin() { return m_byId.begin(); }
  iterator end() { return m_byId.end(); }
  const_iterator begin() const { return m_byId.begin(); }
  const_iterator end() const { return m_byId.end(); }
  const_iterator cbegin() const { return m_byId.cbegin(); }
  const_iterator cend() const { return m_byId.cend(); }
  size_type size() const { return m_byId.size(); }
  bool empty() const { return m_byId.empty(); }

  iterator find(const std::string& id);
  const_iterator find(const std::string& id) const;
  size_type count(const std::string& id) const { return m_index.count(id); }
  // The order of that id; throws std::out_of_range when there is none.
  RobotOrder& at(const std::string& id);
  const RobotOrder& at(const std::string& id) const;
  // The order of that id, an empty one added when there is none.
  RobotOrder& operator[](const std::string& id);

  // Adds an order unless its id is held (the map's emplace), and indexes it.
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    auto added = m_byId.emplace(std::forward<Args>(args)...);
    if (added.second) indexNew(added.first);
    return added;
  }

  size_type erase(const std::string& id);
  iterator erase(const_iterator pos);
  iterator erase(iterator pos) { return erase(const_iterator(pos)); }
  void clear();

  // Changes whenever an order may have left the table (an erase, a clear,
  // an assignment); adding orders leaves it. An order found while it stays
  // the same is still held at the same place. Never the same for two
  // tables, nor again for one table.
  uint64_t removalStamp() const { return m_removalStamp; }

 private:
  // Indexes a node just added to the map; if that fails the node goes again,
  // so the map never holds an order the index does not know.
  void indexNew(iterator added);
  void reindex();
  void stampRemoval();

  Map m_byId;
  // The map's own keys, viewed: a map node never moves while it exists.
  std::unordered_map<std::string_view, iterator> m_index;
  uint64_t m_removalStamp = 0;  // set by every constructor
};
