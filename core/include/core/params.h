// `qlm::Params`: one plug-in class's share of the parameter store. The set
// owns a table of robot.param named after the plug-in's original name (all
// instances of a plug-in class share it), indexes the plug-in's parameter
// objects by key, and offers the run-time operations the order interface
// uses: list as JSON, change in memory, change and store one value, save all
// values in one transaction, and reload the recorded defaults. How the
// table looks and how values are stored in it is the set's own business.
//
// Lock order: the server's registry lock, then a set's lock, then the
// server's connection lock, then a text parameter's value lock. Notices of
// store failures (57001) are raised after the set's lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/param.h"

namespace qlm {

namespace params_internal {
class PendingNotice;
class ParamsTable;
struct StoredValue;
}  // namespace params_internal

class Params {
 public:
  Params();
  // Constructs and binds to the table `name` (the result is dropped).
  explicit Params(const std::string& name);
  // Leaves the parameters and the server's entry alone.
  ~Params();
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  // Binds the set to its table, creating the table when missing. A second
  // call returns true and changes nothing. Returns true also when the
  // creation statement was refused; the set then stays unbound.
  bool init(const std::string& name);
  std::string pluginName() const;

  // Registers a parameter under its key: the same pointer when entered, null
  // when the set is unbound or the key is taken. Clears its changed flag.
  template <typename P>
  P* add(P* param) {
    return param && addEntry(param->key(), param) ? param : nullptr;
  }
  BaseParam* find(const std::string& key) const;
  bool remove(const std::string& key);
  void empty();
  uint64_t size() const;
  bool isChanged() const;

  // Writes the entries of the mutable parameters (all when key is empty) as
  // out[<set name>][<key>] = {desc, value, defaultValue, minValue, maxValue,
  // group, advanced, type}.
  bool getJson(const std::string& key, nlohmann::json& out, std::string& error) const;
  // Writes every registered mutable parameter's value in one transaction.
  bool save(std::string& error);
  // Restores the recorded defaults of all mutable parameters, or of one,
  // in memory and in the table.
  bool reload(std::string& error);
  bool reload(const std::string& key, std::string& error);

  // Changes one value in memory (T: bool, int, unsigned int, long long,
  // unsigned long long, float, double, std::string).
  template <typename T>
  bool setValue(const std::string& key, T value, std::string& error);
  // Sets one value (unless alreadySet) and writes it to the table.
  template <typename T>
  bool saveValue(const std::string& key, T value, bool alreadySet, std::string& error);

  // Reads the stored value of key into value (true), or inserts a row with
  // the default (false). Corrects the row's Mutable column, and records the
  // default of a mutable parameter for reload. T: bool, any integer type,
  // float, double or std::string.
  template <typename T>
  bool findParam(const std::string& key, T& value, T defaultValue, bool isMutable);

 private:
  friend class BaseParam;

  bool addEntry(const std::string& key, BaseParam* param);
  void removeEntry(const std::string& key, const BaseParam* param);
  bool findRow(const std::string& key, const std::string& typeName, const params_internal::StoredValue& defaultValue,
               const nlohmann::json& reloadDefault, bool isMutable, params_internal::StoredValue& stored);
  bool restoreOne(const std::string& key, BaseParam* param, params_internal::PendingNotice& notice);
  template <typename T>
  bool setLocked(const std::string& key, const T& value, std::string& error);
  bool writeValue(const std::string& key, const params_internal::StoredValue& value, std::string& error,
                  params_internal::PendingNotice& notice);

  mutable std::shared_mutex lock_;  // guards params_, reloadValues_, name_ and table_
  std::map<std::string, BaseParam*> params_;  // not owning
  std::string name_;
  std::unique_ptr<params_internal::ParamsTable> table_;  // set once bound
  nlohmann::json reloadValues_ = nlohmann::json::object();  // key -> value reload restores
  std::atomic<bool> initialised_{false};
};

}  // namespace qlm
