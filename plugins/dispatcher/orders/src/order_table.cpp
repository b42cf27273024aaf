// The order table: the ordered map of robot orders and its id index, kept
// in step on every change.
#include "orders/order_table.h"

#include <stdexcept>

#include "orders/order_ids.h"

OrderTable::OrderTable() { stampRemoval(); }

// Only the map is copied. The other table's index holds iterators and key views into its own
// nodes, so the index here is built afresh from the new nodes.
OrderTable::OrderTable(const OrderTable& other) : m_byId(other.m_byId) {
  stampRemoval();
  reindex();
}

OrderTable::OrderTable(OrderTable&& other) : m_byId(std::move(other.m_byId)) {
  stampRemoval();
  reindex();
  // The source's index still refers to nodes that now belong here, so it is emptied along with the
  // source's map.
  other.clear();
}

OrderTable& OrderTable::operator=(const OrderTable& other) {
  if (this != &other) {
    // Copying into a local first means that an exception during the copy leaves this table
    // unchanged.
    Map copy(other.m_byId);
    stampRemoval();
    // The index goes before the swap because its keys view ids in the old nodes, which are
    // destroyed together with the local copy.
    m_index.clear();
    m_byId.swap(copy);
    reindex();
  }
  return *this;
}

OrderTable& OrderTable::operator=(OrderTable&& other) {
  if (this != &other) {
    stampRemoval();
    m_index.clear();
    m_byId = std::move(other.m_byId);
    reindex();
    other.clear();
  }
  return *this;
}

OrderTable::iterator OrderTable::find(const std::string& id) {
  auto hit = m_index.find(id);
  return hit == m_index.end() ? m_byId.end() : hit->second;
}

OrderTable::const_iterator OrderTable::find(const std::string& id) const {
  auto hit = m_index.find(id);
  return hit == m_index.end() ? m_byId.cend() : const_iterator(hit->second);
}

RobotOrder& OrderTable::at(const std::string& id) {
  auto it = find(id);
  if (it == m_byId.end()) throw std::out_of_range("no order " + id);
  return it->second;
}

const RobotOrder& OrderTable::at(const std::string& id) const {
  auto it = find(id);
  if (it == m_byId.cend()) throw std::out_of_range("no order " + id);
  return it->second;
}

// An unknown id inserts a default constructed order under that key. The order's own id field is
// not filled from the key; that is left to the caller.
RobotOrder& OrderTable::operator[](const std::string& id) {
  auto it = find(id);
  if (it != m_byId.end()) return it->second;
  return emplace(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple()).first->second;
}

OrderTable::size_type OrderTable::erase(const std::string& id) {
  auto hit = m_index.find(id);
  if (hit == m_index.end()) return 0;
  const iterator node = hit->second;
  stampRemoval();
  m_index.erase(hit);  // before the node: the index's key views the node's key
  m_byId.erase(node);
  return 1;
}

// The position must refer to an element: its key is read to find the index entry, so end() is not
// allowed.
OrderTable::iterator OrderTable::erase(const_iterator pos) {
  stampRemoval();
  m_index.erase(std::string_view(pos->first));
  return m_byId.erase(pos);
}

void OrderTable::clear() {
  stampRemoval();
  m_index.clear();
  m_byId.clear();
}

void OrderTable::stampRemoval() { m_removalStamp = newStamp(); }

// The node is already in the map. If the index cannot take it, the node is removed again and the
// exception goes on, so no order exists that find() would miss.
void OrderTable::indexNew(iterator added) {
  try {
    m_index.emplace(std::string_view(added->first), added);
  } catch (...) {
    stampRemoval();
    m_byId.erase(added);
    throw;
  }
}

void OrderTable::reindex() {
  m_index.clear();
  m_index.reserve(m_byId.size());
  for (auto it = m_byId.begin(); it != m_byId.end(); ++it) m_index.emplace(std::string_view(it->first), it);
}
