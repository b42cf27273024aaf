// Declaring parameters from a plug-in (loadParam) and the typed parameters'
// own checks, against a real robot.param in a temporary folder.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/param.h"
#include "core/params_server.h"
#include "core/plugin_params.h"
#include "support/log_capture.h"
#include "support/params_fixture.h"
#include "utils/error_codes.h"

namespace {

using qlm::MutableParam;
using qlm::Param;
using qlm::ParamsServer;

// A plug-in as the device manager drives it: named, then initialised.
struct Mover : qlm::core::PluginParams {
  // The first name is fixed and also names the table, so instances such as "Mover" and "Mover_1"
  // share rows. The second is the instance name.
  explicit Mover(const std::string& instance = "Mover") { initialize("Mover", instance); }
  // The default is 100 and the range runs from 10 to 1000, which the stored-value cases below rely
  // on.
  void loadSpeed() { loadParam(speed, "Speed", 100, 10, 1000, qlm::param_group::NAVIGATION, "speed", false); }
  MutableParam<int> speed;
};

class ParamsLoadTest : public core_test::ParamsFixture {
 protected:
  // Reads the file through a separate read-only connection, so it sees what was really written and
  // not the plug-in's memory. It returns the first row with its columns joined by "|", for example
  // "Speed|int|100|1".
  std::string query(const std::string& sql) {
    SQLite::Database db(dir.file("robot.param"), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql);
    std::string row;
    if (!q.executeStep()) return "<no row>";
    for (int i = 0; i < q.getColumnCount(); ++i) row += (i ? "|" : "") + q.getColumn(i).getString();
    return row;
  }
  bool logged(const std::string& line) { return log.text().find(line) != std::string::npos; }
};

// Captured lines have the form level|logger|function|message. The default in brackets is the 100
// that loadSpeed() passes.
const char* const kUseDefault =
    "warning|Quelmar|qlm::core::NPlugin::loadParam|[Text][loadParam: Mover failed to load mutable param "
    "\"Speed\", use default value ( 100 )]";

TEST_F(ParamsLoadTest, FirstLoadInsertsTheDefaultRow) {
  Mover plugin;
  plugin.loadSpeed();
  EXPECT_EQ(plugin.speed.get(), 100);
  EXPECT_EQ(query("SELECT Key, Type, Value, Mutable FROM Mover"), "Speed|int|100|1");
  EXPECT_TRUE(logged(kUseDefault)) << log.text();
  // The set keeps the address of the plug-in's own member, so a change made through the set
  // reaches the object the plug-in reads.
  EXPECT_EQ(plugin.params().find("Speed"), &plugin.speed);
  EXPECT_EQ(ParamsServer::Instance()->find("Mover"), &plugin.params());
}

TEST_F(ParamsLoadTest, StoredValueIsUsedOrResetToTheDefault) {
  struct Case {
    std::string stored;
    int expected;
    std::string errorLine;  // empty: nothing but the load itself
  };
  // Both limits belong to the range: 10 and 1000 are kept, while 5 and 5000 fall back to the
  // default 100.
  const std::vector<Case> cases = {
      {"250", 250, ""},
      {"10", 10, ""},
      {"1000", 1000, ""},
      {"5000", 100,
       "error|Quelmar|qlm::MutableParam<int>::init|param Speed's value is larger than maxValue, reset value to "
       "defaultValue"},
      // A value below the minimum is treated like one above the maximum.
      {"5", 100,
       "error|Quelmar|qlm::MutableParam<int>::init|param Speed's value is smaller than minValue, reset value to "
       "defaultValue"},
  };
  { Mover first; }  // creates the table
  // The table exists but has no row yet, because no parameter was loaded. The value '0' is
  // overwritten by each case before it is read.
  exec("INSERT INTO Mover VALUES ('Speed', 'int', '0', 1)");
  for (const auto& c : cases) {
    exec("UPDATE Mover SET Value = '" + c.stored + "'");
    // A capture for each case keeps an error line of an earlier case from satisfying or breaking
    // this one.
    qlm_test::LogCapture caseLog;
    Mover plugin;
    plugin.loadSpeed();
    EXPECT_EQ(plugin.speed.get(), c.expected) << c.stored;
    EXPECT_EQ(plugin.params().find("Speed"), &plugin.speed) << c.stored;
    const std::string text = caseLog.text();
    // A value out of range was still found in the table, so the warning about a failed load must
    // not appear. The reset has its own error line.
    EXPECT_EQ(text.find("failed to load"), std::string::npos) << text;
    if (c.errorLine.empty()) {
      EXPECT_EQ(text.find("error|"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.errorLine), std::string::npos) << text;
    }
    // The row keeps its text until the next save.
    EXPECT_EQ(query("SELECT Value FROM Mover"), c.stored);
    // Saving writes the value held in memory, so a stored 5000 becomes 100 in the table while a
    // valid 250 stays as it is.
    plugin.saveParam();
    EXPECT_EQ(query("SELECT Value FROM Mover"), std::to_string(c.expected));
  }
}

TEST_F(ParamsLoadTest, UnsignedMaximumRoundTrips) {
  struct Wide : qlm::core::PluginParams {
    Wide() { initialize("Wide", "Wide"); }
    MutableParam<unsigned int> u32;
    MutableParam<unsigned long long> u64;
  };
  {
    Wide w;
    w.loadParam(w.u32, "U32", 4294967295u, 0u, 4294967295u, "Other", "u32", true);
    w.loadParam(w.u64, "U64", 18446744073709551615ull, 0ull, 18446744073709551615ull, "Other", "u64", true);
    // The log shows the unsigned number, although the table holds its signed form.
    EXPECT_TRUE(logged("use default value ( 4294967295 )")) << log.text();
  }
  // Unsigned values are stored as the signed number with the same bits, so the 32-bit maximum
  // 4294967295 becomes -1. The 64-bit maximum becomes -1 in the same way.
  EXPECT_EQ(query("SELECT Value FROM Wide WHERE Key='U32'"), "-1");
  EXPECT_EQ(query("SELECT Value FROM Wide WHERE Key='U64'"), "-1");
  qlm_test::LogCapture second;
  Wide w;
  // The default is now 1, so reading the maximum back proves that the value came from the row and
  // not from the default.
  w.loadParam(w.u32, "U32", 1u, 0u, 4294967295u, "Other", "u32", true);
  w.loadParam(w.u64, "U64", 1ull, 0ull, 18446744073709551615ull, "Other", "u64", true);
  EXPECT_EQ(w.u32.get(), 4294967295u);
  EXPECT_EQ(w.u64.get(), 18446744073709551615ull);
  // A load that falls back to its default logs a loadParam line, so the absence of one shows that
  // "-1" was accepted for both widths.
  EXPECT_EQ(second.text().find("loadParam"), std::string::npos) << second.text();
}

TEST_F(ParamsLoadTest, DefaultsAreWrittenLikeTheStandardStream) {
  struct Kinds : qlm::core::PluginParams {
    // The instance name differs from the table name here, and the expected log lines carry the
    // instance name K1.
    Kinds() { initialize("Kinds", "K1"); }
    MutableParam<float> f;
    MutableParam<bool> b;
    MutableParam<std::string> s;
    Param<bool> rb;
  };
  Kinds k;
  k.loadParam(k.f, "F", 0.001f, 0.0f, 1.0f, "Other", "f", false);
  k.loadParam(k.b, "B", true, "Other", "b", false);
  k.loadParam(k.s, "S", "text", "Other", "s", false);
  k.loadParam(k.rb, "RB", false, "Other", "rb", false);
  // A plain variable just receives the value. It is not registered, so find("Plain") gives null
  // further down.
  std::string plain;
  k.loadParam(plain, "Plain", "x", "Other", "p");
  // Stream formatting gives 0.001, where std::to_string would give 0.001000. Bools come out as 1
  // and 0 for the same reason.
  EXPECT_TRUE(logged("load mutable param \"F\", use default value ( 0.001 )]")) << log.text();
  EXPECT_TRUE(logged("load mutable param \"B\", use default value ( 1 )]"));
  EXPECT_TRUE(logged("load mutable param \"S\", use default value ( text )]"));
  EXPECT_TRUE(logged("loadParam: K1 failed to load param \"RB\", use default value ( 0 )]"));
  EXPECT_TRUE(logged("loadParam: K1 failed to load param \"Plain\", use default value ( x )]"));
  EXPECT_EQ(plain, "x");
  EXPECT_EQ(k.params().find("Plain"), nullptr);
  EXPECT_EQ(k.s.get(), "text");
}

TEST_F(ParamsLoadTest, PlainRowBecomesMutableWhenLoadedAsMutable) {
  {
    // Both local types named Flags bind to the table "Flags". This one loads a plain bool, which
    // creates the row without the mutable mark.
    struct Flags : qlm::core::PluginParams {
      Flags() { initialize("Flags", "Flags"); }
    } f;
    bool v = false;
    f.loadParam(v, "On", true, "Other", "on");
  }
  // The stored value now differs from the default true, so the later load shows that changing the
  // mutable mark leaves the value alone.
  exec("UPDATE Flags SET Value = '0'");
  struct Flags : qlm::core::PluginParams {
    Flags() { initialize("Flags", "Flags"); }
    MutableParam<bool> on;
  } f;
  f.loadParam(f.on, "On", true, "Other", "on", false);
  EXPECT_FALSE(f.on.get());
  EXPECT_EQ(query("SELECT Mutable FROM Flags"), "1");
  EXPECT_TRUE(logged("info|Quelmar|qlm::Params::findParam|[Text][Update param Flags: On's mutable to 1]"))
      << log.text();
}

TEST_F(ParamsLoadTest, SecondDeclarationsAreRefused) {
  Mover plugin;
  plugin.loadSpeed();
  plugin.speed.get();
  // Loading the same object again is refused with a message of its own, different from the one for
  // a second object under the same key.
  plugin.loadSpeed();
  EXPECT_TRUE(logged("error|Quelmar|qlm::core::NPlugin::loadParam|[Text][loadParam: Mover failed to load mutable "
                     "param \"Speed\", this param has been initialized already]"))
      << log.text();

  // Another object with the same key: refused, the first stays registered.
  MutableParam<int> twin;
  // The row is found, but registering the key a second time fails. The twin still ends up with a
  // usable value of 100, and notice 57001 is raised.
  plugin.loadParam(twin, "Speed", 100, 10, 1000, "Navigation", "speed", false);
  EXPECT_TRUE(logged("param \"Speed\", redefinition detected]"));
  EXPECT_TRUE(qlm::ErrorCodes::Instance()->noticeExists(57001));
  EXPECT_EQ(plugin.params().find("Speed"), &plugin.speed);
  EXPECT_EQ(twin.get(), 100);
}

TEST_F(ParamsLoadTest, RefusedTwinDoesNotUnregisterTheOriginal) {
  Mover plugin;
  plugin.loadSpeed();
  {
    // The twin is destroyed at the end of this block. Its destruction must not remove the entry
    // "Speed", which belongs to plugin.speed.
    MutableParam<int> twin;
    plugin.loadParam(twin, "Speed", 100, 10, 1000, "Navigation", "speed", false);
  }
  EXPECT_EQ(plugin.params().find("Speed"), &plugin.speed);
}

TEST_F(ParamsLoadTest, SecondInstanceSharesTheTableButNotTheRegistry) {
  Mover first("Mover");
  first.loadSpeed();
  std::string error;
  // saveValue() writes to the table at once, which is how the second instance comes to read 321
  // from the shared row.
  ASSERT_TRUE(first.params().saveValue("Speed", 321, false, error));
  // The server registers sets by plug-in name, and "Mover" is already taken. The second instance
  // still loads its parameters into its own set, but a lookup through the server keeps returning
  // the first one.
  Mover second("Mover_1");
  second.loadSpeed();
  EXPECT_EQ(second.speed.get(), 321);
  EXPECT_TRUE(logged("warning|Quelmar|qlm::core::NPlugin::initialize|[Text][ParamServer: Failed to register plugin "
                     "Mover's params into Params Server. The param API related to this plugin maybe not "
                     "available]"))
      << log.text();
  EXPECT_EQ(ParamsServer::Instance()->find("Mover"), &first.params());
}

TEST_F(ParamsLoadTest, ChangesAreReportedUntilRead) {
  Mover plugin;
  plugin.loadSpeed();
  EXPECT_FALSE(plugin.isParamChanged());
  std::string error;
  ASSERT_TRUE(plugin.speed.set(200, error));
  // Two changes without a read in between leave one change mark and the latest value, 300.
  ASSERT_TRUE(plugin.speed.set(300, false, error));
  EXPECT_TRUE(plugin.isParamChanged());
  // get() returns the value and clears its change mark, and the plug-in's isParamChanged() turns
  // false with it.
  EXPECT_EQ(plugin.speed.get(), 300);
  EXPECT_FALSE(plugin.speed.isChanged());
  EXPECT_FALSE(plugin.isParamChanged());

  Param<int> fixed;
  ASSERT_TRUE(fixed.init("Fixed", 5, &plugin.params(), 5, 0, 10, "Other", "f", false, error));
  // A Param accepts the new value but does not report a change, unlike a MutableParam. Its type()
  // is the same, since that depends on the value type alone.
  ASSERT_TRUE(fixed.set(7, error));
  EXPECT_FALSE(fixed.isChanged());
  EXPECT_FALSE(fixed.isMutable());
  EXPECT_TRUE(plugin.speed.isMutable());
  EXPECT_EQ(fixed.type(), plugin.speed.type());
}

TEST_F(ParamsLoadTest, ParametersDeclaredInAPluginModuleWorkThroughTheServer) {
  // RTLD_LOCAL keeps the module's symbols out of the lookup for other libraries, so the parameter
  // objects come from template code built into the module.
  void* module = ::dlopen(QLM_PARAMS_FIXTURE_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  using Create = qlm::core::PluginParams* (*)(const char*);
  using Speed = int (*)(qlm::core::PluginParams*);
  auto create = reinterpret_cast<Create>(::dlsym(module, "params_fixture_create"));
  auto speed = reinterpret_cast<Speed>(::dlsym(module, "params_fixture_speed"));
  ASSERT_TRUE(create && speed);

  qlm::core::PluginParams* plugin = create("Modular");
  EXPECT_TRUE(logged("warning|ParamsFixture|qlm::core::NPlugin::loadParam|[Text][loadParam: Modular failed to load "
                     "mutable param \"Speed\", use default value ( 100 )]"))
      << log.text();
  qlm::Params* set = ParamsServer::Instance()->find("Modular");
  ASSERT_EQ(set, &plugin->params());
  std::string error;
  // The value is set from the test's side through the base interface, on an object the module
  // created.
  ASSERT_TRUE(set->setValue("Speed", 400, error)) << error;
  ASSERT_TRUE(set->setValue("Label", std::string("second"), error)) << error;
  // Reading through the module's own function confirms that both sides work on the same object.
  EXPECT_EQ(speed(plugin), 400);
  nlohmann::json out;
  ASSERT_TRUE(ParamsServer::Instance()->getJson("Modular", "", out, error));
  EXPECT_EQ(out["Modular"]["Label"]["value"], "second");
  // The JSON calls the type "int32", while the Type column of the table says "int".
  EXPECT_EQ(out["Modular"]["Speed"]["type"], "int32");
  ASSERT_TRUE(ParamsServer::Instance()->save("Modular", error)) << error;
  EXPECT_EQ(query("SELECT Value FROM Modular WHERE Key='Speed'"), "400");

  // The object's destructor lives in the module, so the object has to go before dlclose(). Its
  // destruction also takes the set out of the server, which would otherwise hold a dangling
  // pointer.
  delete plugin;
  EXPECT_EQ(ParamsServer::Instance()->find("Modular"), nullptr);
  ::dlclose(module);
}

TEST(TypedParamTest, InitChecksRangeDefaultAndNaN) {
  // Comparisons with NaN are false, so a plain check against the limits would let it through. It
  // needs checks of its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value, def, min, max;
    bool ok;
    double after;
    std::string error;
  };
  // The fields are value, default, minimum, maximum, expected result, value afterwards and error.
  // A bad range or default stops init() before a value is taken, which leaves 0. A NaN value alone
  // is replaced by the default 3.
  const std::vector<Case> cases = {
      {5, 5, 10, 5, false, 0, "param K's minValue is larger than maxValue"},
      {5, 20, 0, 10, false, 0, "param K's defaultValue is larger than maxValue"},
      {5, -1, 0, 10, false, 0, "param K's defaultValue is smaller than minValue"},
      {5, nan, 0, 10, false, 0, "param K's defaultValue is not a number"},
      {5, 5, nan, 10, false, 0, "param K's minValue or maxValue is not a number"},
      {nan, 3, 0, 10, false, 3, "param K's value is not a number, reset value to defaultValue"},
  };
  for (const auto& c : cases) {
    MutableParam<double> p;
    std::string error;
    // No set: the checks run, registration fails last.
    EXPECT_FALSE(p.init("K", c.value, nullptr, c.def, c.min, c.max, "g", "d", false, error));
    // A NaN value is repaired and does not end init(), so the call goes on to registration and
    // fails there for want of a set. That is why the case's own text is not compared.
    if (c.error.find("reset") != std::string::npos) {
      EXPECT_EQ(error, "father parmas is NULL");
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_DOUBLE_EQ(p.peek(), c.after) << c.error;
  }
  MutableParam<double> p;
  std::string error;
  // Registration fails without a set, but the value and range are already in place, so the checks
  // in set() can be tried on their own.
  p.init("K", 1, nullptr, 1, 0, 2, "g", "d", false, error);
  EXPECT_FALSE(p.set(nan, error));
  EXPECT_EQ(error, "value nan is not a number");
  // Both limits, 0 and 2, are accepted, and 2.5 is the first value tried beyond them.
  EXPECT_TRUE(p.set(0, error));
  EXPECT_TRUE(p.set(2, error));
  EXPECT_FALSE(p.set(2.5, error));
  EXPECT_EQ(error, "value 2.500000 is larger than max value: 2.000000");
}

}  // namespace
