// The factory base of every plug-in library. A plug-in's provider derives
// from it, names the plug-in (the library's file name without extension),
// and returns the one plug-in object from create():
//
//   class MyPluginProvider : public qlm::NPluginInterfaceProvider {
//    public:
//     MyPluginProvider() : NPluginInterfaceProvider("MyPlugin", "1.0.0") {}
//     qlm::NPluginInterface* create() override {
//       static MyPlugin* plugin = new MyPlugin();
//       return plugin;
//     }
//   };
//
// core/plugin_provider.h writes this provider and the library's entry point
// for a plug-in with one object per process.
#pragma once

#include <cstdint>
#include <string>

#include "core/export.h"
#include "core/host.h"
#include "core/provider.h"

namespace qlm {

class NPluginInterface;

class QLM_CORE_API NPluginInterfaceProvider : public core::Provider {
 public:
  static const std::string QLM_PROVIDER_TYPE;  // "NPluginInterface"
  static constexpr uint32_t QLM_INTERFACE_MAJOR_VERSION = 3;
  static constexpr uint32_t QLM_INTERFACE_MINOR_VERSION = 3;

  NPluginInterfaceProvider() = default;
  ~NPluginInterfaceProvider() override;
  NPluginInterfaceProvider(const NPluginInterfaceProvider&) = default;
  NPluginInterfaceProvider(NPluginInterfaceProvider&&) = default;
  NPluginInterfaceProvider& operator=(const NPluginInterfaceProvider&) = default;
  NPluginInterfaceProvider& operator=(NPluginInterfaceProvider&&) = default;

  uint32_t getMajorVersion() const override;
  uint32_t getMinorVersion() const override;
  uint32_t getSelfMajorVersion() const override;
  uint32_t getSelfMinorVersion() const override;
  std::string getName() const override;
  std::string getCompleteVersion() const;

  // The plug-in object; providers create it once and return it again.
  virtual NPluginInterface* create() = 0;

 protected:
  // Sets the plug-in name, the release text and the interface version this
  // header was compiled with.
  NPluginInterfaceProvider(std::string name, std::string completeVersion)
      : selfMajorVersion_(QLM_INTERFACE_MAJOR_VERSION),
        selfMinorVersion_(QLM_INTERFACE_MINOR_VERSION),
        name_(std::move(name)),
        completeVersion_(std::move(completeVersion)) {}

  uint32_t selfMajorVersion_ = 0;
  uint32_t selfMinorVersion_ = 0;
  std::string name_;
  std::string completeVersion_;

 private:
  std::string qlmGetType() const override;
};

}  // namespace qlm
