// Clearing of calibration groups: laser entries, chassis values, the gyro
// value and the capability limits. Each operation edits a copy of the
// calibration document, checks the shape of every group it touches and
// hands the copy to Calibration::set with save; the first failing group
// leaves the store unchanged.
#include <cstdint>
#include <exception>
#include <limits>

#include "chasis/calibration.h"
#include "chasis/model.h"
#include "utils/code.h"

namespace qlm {
namespace chasis {

namespace {

using Json = nlohmann::json;

const double kGyroLsbDefault = 16.03556;
const char* const kCapabilityUpper[] = {"maxXSpeed", "maxYSpeed", "maxRotSpeed", "maxAcc",
                                        "maxDec",    "maxRotAcc", "maxRotDec"};
const char* const kCapabilityLower[] = {"minXSpeed", "minYSpeed", "minRotSpeed"};
// Holds the seven upper and three lower limits again as one list of ten. A limit added to either
// list above must be added here too, or clearCapability and clearAll will miss it.
const char* const kCapabilityAll[] = {"maxXSpeed", "maxYSpeed", "maxRotSpeed", "minXSpeed", "minYSpeed",
                                      "minRotSpeed", "maxAcc",   "maxDec",      "maxRotAcc", "maxRotDec"};
const char* const kSteerMinStep[] = {"minSteerStep"};
const char* const kSteerDeadTime[] = {"deadTime"};
const char* const kSteerAll[] = {"minSteerStep", "deadTime"};

// The robot model's chassis is a steer chassis (its "chassis" member has
// "mode" 4). Read afresh each time a group needs it.
bool isSteerChassis() {
  // This is a local copy, so the lookups below may add null members without touching the model. A
  // missing "chassis" or "mode" compares unequal to 4 and gives false; a "chassis" that is not an
  // object throws, which clearWith catches.
  Json model = Model::Instance()->getJson();
  return model["chassis"]["mode"] == 4;
}

// Sets document[member] to value; false with prefix + the reason on failure.
template <typename Value>
bool setMember(Json& object, const std::string& member, const Value& value, const std::string& prefix,
               std::string& failure) {
  // A null value becomes an object on the first assignment, while a number, string or array
  // throws. If laser/index/2 is the number 5, failure starts with "set laser/index/2/x error: ".
  try {
    object[member] = value;
    return true;
  } catch (const std::exception& e) {
    failure = prefix + e.what();
    return false;
  }
}

bool clearLaserGroup(Json& document, std::string& failure) {
  // An absent "laser" is inserted as null and fails the check below; the insertion goes into
  // clearWith's copy, which is then dropped.
  Json& laser = document["laser"];
  if (!laser.is_object()) {
    failure = "laser is not an object";
    return false;
  }
  const Json& num = laser["num"];
  // The range is checked on the 64-bit value, because the cast below would turn 4294967296 into 0.
  // Negative numbers, fractions and strings are refused as well.
  if (!num.is_number_unsigned() || num.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    failure = "laser/num is not uint32_t";
    return false;
  }
  const uint32_t count = static_cast<uint32_t>(num.get<uint64_t>());
  Json& index = laser["index"];
  if (!index.is_array()) {
    failure = "laser/index is not an array";
    return false;
  }
  // The index may be longer than num but not shorter: num 2 passes with four entries and fails
  // with one.
  if (index.size() < count) {
    failure = "laser/index's size is smaller than laser/num";
    return false;
  }
  // Runs over the whole array, not just the first num entries, so with num 2 and four entries all
  // four are zeroed. Other members of an entry stay as they are.
  for (size_t i = 0; i < index.size(); ++i) {
    for (const char* member : {"x", "y", "z", "r"}) {
      const std::string prefix = "set laser/index/" + std::to_string(i) + "/" + member + " error: ";
      if (!setMember(index[i], member, 0, prefix, failure)) return false;
    }
  }
  return true;
}

bool clearChassisGroup(Json& document, std::string& failure) {
  Json& chassis = document["chassis"];
  if (!chassis.is_object()) {
    failure = "chassis is not an object";
    return false;
  }
  Json& wheelRadius = chassis["wheelRadius"];
  if (!wheelRadius.is_array()) {
    failure = "chassis/wheelRadius is not an array";
    return false;
  }
  // The array keeps its length, as there is one zero per existing entry: [80, 80] becomes [0, 0].
  for (size_t i = 0; i < wheelRadius.size(); ++i) wheelRadius[i] = 0;
  for (const char* member : {"A", "B", "theta"}) {
    if (!setMember(chassis, member, 0, std::string("set chassis/") + member + " error: ", failure)) return false;
  }
  // The chassis kind is tested first, so other chassis do not gain an "alpha" member.
  if (isSteerChassis() && !setMember(chassis, "alpha", 0, "set chassis/alpha error: ", failure)) return false;
  return true;
}

// Clearing means the default here, not 0 as in the other groups.
bool clearGyroGroup(Json& document, std::string& failure) {
  return setMember(document, "gyroLSB", kGyroLsbDefault, "set gyroLSB error: ", failure);
}

// Taking the array by reference lets the compiler deduce N, so the same loop serves the lists of
// 7, 3 and 10 names. A limit absent from the document is added with 0.
template <size_t N>
bool clearLimitsOnly(Json& document, const char* const (&limits)[N], std::string& failure) {
  Json& capability = document["capability"];
  if (!capability.is_object()) {
    failure = "capability is not an object";
    return false;
  }
  for (const char* member : limits) {
    if (!setMember(capability, member, 0, std::string("set capability/") + member + " error: ", failure)) {
      return false;
    }
  }
  return true;
}

template <size_t M>
bool clearSteerOnly(Json& document, const char* const (&steer)[M], std::string& failure) {
  Json& capability = document["capability"];
  if (!capability.is_object()) {
    failure = "capability is not an object";
    return false;
  }
  // The shape check above comes first: a malformed "capability" fails on any chassis, while a
  // well-formed one on a non-steer chassis succeeds with nothing changed.
  if (!isSteerChassis()) return true;
  for (const char* member : steer) {
    if (!setMember(capability, member, 0, std::string("set capability/") + member + " error: ", failure)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Runs edit on a copy and stores it through one call to set, so a group that fails discards the
// changes of the groups before it. Edit takes the document and a reason string and returns false
// to give up. Exceptions from the edit or from dump become error.
template <typename Edit>
bool Calibration::clearWith(std::string& error, bool flag2, Edit edit) {
  Json document = getJson();
  std::string text;
  try {
    std::string failure;
    if (!edit(document, failure)) {
      error = failure;
      return false;
    }
    text = document.dump(4, ' ', false);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // The MD5 and the bytes come from the same dumped text. This step can still fail, when the text
  // does not parse into the message or the file cannot be written.
  return set(document, qlm::utils::code::md5(text), std::vector<char>(text.begin(), text.end()), error, true, flag2,
             true);
}

bool Calibration::clearLaser(std::string& error) { return clearWith(error, true, clearLaserGroup); }

bool Calibration::clearChassis(std::string& error) { return clearWith(error, true, clearChassisGroup); }

bool Calibration::clearGyro(std::string& error) { return clearWith(error, false, clearGyroGroup); }

bool Calibration::clearCapabilityUpper(std::string& error) {
  // The lambda fixes the list of names, since clearWith passes an edit just the document and the
  // reason.
  return clearWith(error, false,
                   [](Json& d, std::string& f) { return clearLimitsOnly(d, kCapabilityUpper, f); });
}

bool Calibration::clearCapabilityLower(std::string& error) {
  return clearWith(error, false,
                   [](Json& d, std::string& f) { return clearLimitsOnly(d, kCapabilityLower, f); });
}

bool Calibration::clearCapabilityMinSteerStep(std::string& error) {
  return clearWith(error, false, [](Json& d, std::string& f) { return clearSteerOnly(d, kSteerMinStep, f); });
}

bool Calibration::clearCapabilityDeadTime(std::string& error) {
  return clearWith(error, false, [](Json& d, std::string& f) { return clearSteerOnly(d, kSteerDeadTime, f); });
}

bool Calibration::clearCapability(std::string& error) {
  return clearWith(error, false, [](Json& d, std::string& f) {
    return clearLimitsOnly(d, kCapabilityAll, f) && clearSteerOnly(d, kSteerAll, f);
  });
}

// Both groups go through one set, so they share one file write and one change signal, unlike
// clearLaser followed by clearChassis.
bool Calibration::clearExternalRef(std::string& error) {
  return clearWith(error, true,
                   [](Json& d, std::string& f) { return clearLaserGroup(d, f) && clearChassisGroup(d, f); });
}

bool Calibration::clearAll(std::string& error) {
  return clearWith(error, true, [](Json& d, std::string& f) {
    // The && chain stops at the first failure, so its order decides which reason is reported. With
    // a valid laser group but no "capability", the error is "capability is not an object" and the
    // zeroed lasers are not stored.
    return clearLaserGroup(d, f) && clearChassisGroup(d, f) && clearGyroGroup(d, f) &&
           clearLimitsOnly(d, kCapabilityAll, f) && clearSteerOnly(d, kSteerAll, f);
  });
}

}  // namespace chasis
}  // namespace qlm
