// The plug-in's link to the robot model store: device types and code
// objects registered under the plug-in's names, and the change call-backs
// of the model and the calibration.
#include "core/nplugin.h"

#include "chasis/calibration.h"
#include "chasis/model.h"
#include "chasis/object.h"

namespace qlm {
namespace core {

void NPlugin::loadModelDeviceType(const Message_DeviceType& type) {
  chasis::Model::Instance()->addDeviceType(type, name());
}

void NPlugin::clearLoadedDeviceTypes() { chasis::Model::Instance()->clearDeviceType(name()); }

void NPlugin::loadObject(const std::string& name, const Message_Device& device) {
  chasis::Object::Instance()->addCodeObject(name, device);
}

void NPlugin::setModelChangeCallBack(NamesCallback callback) {
  chasis::Model::Instance()->connectChangedSignal(std::move(callback));
}

void NPlugin::setCalibChangeCallBack(NamesCallback callback) {
  chasis::Calibration::Instance()->connectChangedSignal(
      [callback = std::move(callback)](const std::vector<std::string>& names) {
        if (callback) callback(names);
      });
}

}  // namespace core
}  // namespace qlm
