// The axis translation: one offset (x, y, z) that shifts the robot's own
// frame. Typed reads of shape outline and "basic" coordinates through the
// store's getModelParam return shifted values; the model and its map keep
// the stored ones. The translation lasts as long as the process.
#include <cmath>
#include <sstream>

#include "chasis/model.h"

namespace qlm {
namespace chasis {

using qlm::utils::globaldata::Any;

namespace {
constexpr double kEpsilon = 0.00001;

bool isZero(double v) { return std::fabs(v) < kEpsilon; }
bool near(double a, double b) { return std::fabs(a - b) < kEpsilon; }

// The last three dot-separated names of key (g1, g2, g3); false when the key
// has fewer than three dots.
bool lastThreeNames(const std::string& key, std::string& g1, std::string& g2, std::string& g3) {
  const size_t d3 = key.rfind('.');
  if (d3 == std::string::npos || d3 == 0) return false;
  const size_t d2 = key.rfind('.', d3 - 1);
  if (d2 == std::string::npos || d2 == 0) return false;
  const size_t d1 = key.rfind('.', d2 - 1);
  if (d1 == std::string::npos) return false;
  g1 = key.substr(d1 + 1, d2 - d1 - 1);
  g2 = key.substr(d2 + 1, d3 - d2 - 1);
  g3 = key.substr(d3 + 1);
  return true;
}

template <typename T>
const T& readAs(const Any& value) {
  if (value.type() != typeid(T)) throw TranslationTypeError(qlm::utils::globaldata::typeName(typeid(T)));
  return value.anyCast<T>();
}
}  // namespace

const std::string& Model::TRANSLATION() const {
  static const std::string key("translation");
  return key;
}

void Model::translateAxis(double x, double y, double z) {
  if (isZero(x) && isZero(y) && isZero(z)) {
    if (!translationMap.exist(TRANSLATION())) return;
    translationMap.clear();
  } else {
    const auto [x0, y0, z0] = axisTranslation();
    if (near(x, x0) && near(y, y0) && near(z, z0)) {
      std::ostringstream stored;
      stored << x0 << "|" << y0 << "|" << z0;
      QLM_LOG_TEXT(warning, "Axis already translated: " + stored.str());
      return;
    }
    translationMap.insert(TRANSLATION(), std::make_tuple(x, y, z));
  }
  fireChanged(getModelParam<std::vector<std::string>>(modelMap, "validDeviceTypeVec"));
  QLM_LOG(info, "translateAxis", x, y, z);
}

std::tuple<double, double, double> Model::axisTranslation() const {
  std::tuple<double, double, double> offset(0.0, 0.0, 0.0);
  translationMap.find(TRANSLATION(), offset);
  return offset;
}

bool Model::isAxisTranslated() const { return translationMap.exist(TRANSLATION()); }

bool Model::needTanslation(const std::string& key, const Any& value, Any& translated) const {
  std::tuple<double, double, double> offset;
  if (!translationMap.find(TRANSLATION(), offset)) return false;
  const auto [x, y, z] = offset;
  std::string g1, g2, g3;
  if (!lastThreeNames(key, g1, g2, g3)) return false;

  if (g2 == "basic" || (g2 == "arc" && g1 == "shape")) {
    const double v = readAs<double>(value);
    if (g3 == "x") translated = Any(v + x);
    else if (g3 == "y") translated = Any(v + y);
    else if (g3 == "z") translated = Any(v + z);
  } else if (g2 == "vertex" && g1 == "shape") {
    std::vector<double> points = readAs<std::vector<double>>(value);
    for (size_t i = 0; i < points.size(); ++i) points[i] += (i % 2 == 0) ? x : y;
    translated = Any(std::move(points));
  } else if (g2 == "rectangle" && g1 == "shape") {
    const double v = readAs<double>(value);
    if (g3 == "width") translated = Any(v + 2 * std::fabs(y));
    else if (g3 == "head") translated = Any(v + x);
    else if (g3 == "tail") translated = Any(v - x);
  }
  return !translated.isNull();
}

}  // namespace chasis
}  // namespace qlm
