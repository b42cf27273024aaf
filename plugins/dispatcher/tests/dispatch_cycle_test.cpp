// The dispatch cycle on the fake clock: the start phase, the order of the
// steps and their time-cost lines, a failing step, scene and model changes
// between passes, and the step timer and stopwatches.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "chasis/model.h"
#include "easy_time_logger.h"
#include "storekeep/dispatcher_storage.h"
#include "support/dispatcher_harness.h"
#include "support/site_builder.h"
#include "support/storage_fixture.h"
#include "traffic/mapf_steps.h"
#include "utils/code.h"

namespace dispatcher_test {
namespace {

class DispatchCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(h.setScene(SiteBuilder().archive(), error)) << error;
    ASSERT_TRUE(h.setParam("SleepTime", 1));
  }

  // The debug lines of slow passes (every pass writes one at trace level too).
  std::vector<std::string> timeCostLines() const { return linesAt(boost::log::trivial::debug, "[TCost]"); }

  std::vector<std::string> linesAt(boost::log::trivial::severity_level severity, const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& m : h.log.messages(severity)) {
      if (m.find(part) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  std::vector<std::string> probeLabels() {
    std::vector<std::string> labels;
    for (const auto& r : h.dispatcher().m_time_cost_records) labels.push_back(r.label);
    return labels;
  }

  DispatcherHarness h;
};

TEST_F(DispatchCycleTest, TimeCostLineReportsPassesOf151MsOrMore) {
  h.startPhase();
  h.clock.advanceMs(200);
  h.pass();
  // The first line reports the start phase.
  ASSERT_EQ(timeCostLines(), std::vector<std::string>{"[TCost][initScene|0|db|0|Total|200]"});

  // A planner step of the robot phase that takes 60 ms on the clock.
  mapf::plannerSteps().clear = [this] { h.clock.advanceMs(60); };
  h.pass();
  h.clock.advanceMs(90);  // 150 in all
  h.pass();
  EXPECT_EQ(timeCostLines().size(), 1u);

  h.clock.advanceMs(91);  // 151 in all
  h.pass();
  ASSERT_EQ(timeCostLines().size(), 2u);
  EXPECT_EQ(timeCostLines()[1],
            "[TCost][Sleep|0|updateRobotStatus|0|schedule.run|0|updateRobotOrder|0|runOrder.updateScene|0|"
            "runOrder.runRobotTask|60|runOrder|0|postProcess|0|updateSharePointStatus|0|updateAutoOrder|0|"
            "runLift|0|runDoor|0|publishBlockGroupStatusList|0|posterInstance|0|Total|151]");
}

TEST_F(DispatchCycleTest, EveryPassTracesTheTimeOfItsLockedSteps) {
  h.startPhase();
  h.pass();
  // A planner step of 60 ms inside the lock; the sleep before it is not counted.
  mapf::plannerSteps().clear = [this] { h.clock.advanceMs(60); };
  h.pass();
  EXPECT_EQ(linesAt(boost::log::trivial::trace, "[PassTime]"),
            (std::vector<std::string>{"[PassTime][0]", "[PassTime][60000]"}));
  mapf::plannerSteps() = mapf::PlannerSteps();
}

// The scene and collision steps are traced on their own, in microseconds:
// a step of the robot phase outside them (here a planner step of 60 ms)
// is not counted in them.
TEST_F(DispatchCycleTest, EveryPassTracesItsSceneAndCollisionStepsApart) {
  h.startPhase();
  mapf::plannerSteps().clear = [this] { h.clock.advanceMs(60); };
  h.pass();
  h.pass();
  mapf::plannerSteps() = mapf::PlannerSteps();
  EXPECT_EQ(linesAt(boost::log::trivial::trace, "[SceneTime]"),
            (std::vector<std::string>{"[SceneTime][0|0|0]", "[SceneTime][0|0|0]"}));
  EXPECT_EQ(linesAt(boost::log::trivial::trace, "[PassTime]"),
            (std::vector<std::string>{"[PassTime][60000]", "[PassTime][60000]"}));
}

TEST_F(DispatchCycleTest, EveryPassTracesItsTimeCostLine) {
  h.startPhase();
  h.pass();
  mapf::plannerSteps().clear = [this] { h.clock.advanceMs(60); };
  h.pass();
  h.pass();  // reports the pass before, of 60 ms: no debug line
  mapf::plannerSteps() = mapf::PlannerSteps();
  EXPECT_TRUE(timeCostLines().empty());
  const std::vector<std::string> traced = linesAt(boost::log::trivial::trace, "[TCost]");
  ASSERT_EQ(traced.size(), 3u);
  EXPECT_EQ(traced[0], "[TCost][initScene|0|db|0|Total|0]");
  EXPECT_EQ(traced[2],
            "[TCost][Sleep|0|updateRobotStatus|0|schedule.run|0|updateRobotOrder|0|runOrder.updateScene|0|"
            "runOrder.runRobotTask|60|runOrder|0|postProcess|0|updateSharePointStatus|0|updateAutoOrder|0|"
            "runLift|0|runDoor|0|publishBlockGroupStatusList|0|posterInstance|0|Total|60]");
}

TEST_F(DispatchCycleTest, StepThatThrowsEndsOnlyItsPass) {
  h.startPhase();
  mapf::plannerSteps().clear = [] { throw std::runtime_error("planner store gone"); };
  h.pass();
  EXPECT_EQ(h.log.containing("dispatch pass failed: planner store gone").size(), 1u);
  EXPECT_EQ(probeLabels().back(), "runOrder.updateScene");
  ASSERT_TRUE(h.dispatcher().m_mutex.try_lock()) << "the dispatcher lock was left taken";
  h.dispatcher().m_mutex.unlock();

  mapf::plannerSteps() = mapf::PlannerSteps();
  h.pass();
  EXPECT_EQ(probeLabels().back(), "posterInstance");
}

// While the orders database refuses writes and the changes waiting for it
// reach their bound, a pass runs none of its steps (it would make changes
// that cannot be stored) but tries the commit again and keeps the alarm;
// once a commit succeeds the passes run in full again.
TEST_F(DispatchCycleTest, PassHoldsWhileTheWaitingChangesReachTheirBound) {
  auto& storage = qlm::utils::db::dispatcherStorage();
  struct BoundReset {
    ~BoundReset() {
      qlm::utils::db::dispatcherStorage().setWriteQueueBound(qlm::utils::db::DispatcherStorage::kWriteQueueBound);
    }
  } reset;
  h.startPhase();
  h.pass();
  storage.setWriteQueueBound(1);
  {
    storekeep_test::WriteLock lock(storage.path());
    qlm::utils::db::RobotDO waiting;
    waiting.id = "R-waiting";
    EXPECT_FALSE(storage.saveRobotDO(waiting));
    ASSERT_TRUE(storage.writesBacklogged());
    h.pass();
    EXPECT_EQ(probeLabels(), std::vector<std::string>{"Sleep"});
    EXPECT_NE(raisedErrorText(52130), "<none>");
    EXPECT_EQ(storage.queuedWrites(), 1u);
  }
  h.pass();  // its commit stores the waiting change
  EXPECT_FALSE(storage.writesBacklogged());
  EXPECT_EQ(raisedErrorText(52130), "<none>");
  h.pass();
  EXPECT_EQ(probeLabels().back(), "posterInstance");
}

TEST(DispatchStartTest, ClearDBOnStartEmptiesTheStorageInsteadOfRebuilding) {
  for (bool clear : {true, false}) {
    SCOPED_TRACE(clear);
    DispatcherHarness fresh;
    std::string error;
    ASSERT_TRUE(fresh.setScene(SiteBuilder().archive(), error)) << error;
    qlm::utils::db::OrderDO order;
    order.id = "o1";
    order.state = "RUNNING";
    qlm::utils::db::dispatcherStorage().saveOrderDO(order);
    ASSERT_TRUE(fresh.setParam("ClearDBOnStart", clear));
    fresh.startPhase();
    const auto ids = storekeep_test::column(qlm::utils::db::dispatcherStorage().path(), "SELECT id FROM \"Order\"");
    EXPECT_EQ(ids.empty(), clear);
  }
}

TEST_F(DispatchCycleTest, SceneChangesAreTakenAtTheStartOfTheNextPassOnce) {
  auto siteWith = [](const std::string& robot) {
    return SiteBuilder()
        .group("G", {robot})
        .robotModel(robot, robotModelJson("circle"))
        .robotMap("A", robot, "m1.smap", MapBuilder("m1").point("LM1", 0, 0).text())
        .archive();
  };
  std::string error;
  ASSERT_TRUE(h.setScene(siteWith("R1"), error)) << error;
  h.startPhase();
  h.pass();
  ASSERT_EQ(h.dispatcher().m_robots.count("R1"), 1u);

  ASSERT_TRUE(h.setScene(siteWith("R2"), error)) << error;
  ASSERT_TRUE(h.setScene(siteWith("R3"), error)) << error;
  EXPECT_EQ(h.dispatcher().m_robots.count("R1"), 1u) << "the site model changed outside a pass";
  h.log.clear();
  h.pass();
  EXPECT_EQ(h.log.containing("initScene Done ").size(), 1u);
  EXPECT_EQ(probeLabels().front(), "initScene");
  EXPECT_EQ(h.dispatcher().m_robots.size(), 1u);
  EXPECT_EQ(h.dispatcher().m_robots.count("R3"), 1u);
  EXPECT_TRUE(h.dispatcher().m_mapf_init_pending);
}

// Sets the ChooseAGV distance weight of the model in force.
bool setDistRatio(double value, std::string& error) {
  nlohmann::json model = qlm::chasis::Model::Instance()->getJson();
  for (auto& type : model["deviceTypes"]) {
    if (type["name"] != "ChooseAGV") continue;
    for (auto& param : type["devices"][0]["deviceParams"][0]["arrayParam"]["params"]) {
      if (param["key"] == "distRatio") param["doubleValue"] = value;
    }
  }
  const std::string text = model.dump();
  return qlm::chasis::Model::Instance()->set(model, qlm::utils::code::md5(text),
                                             std::vector<char>(text.begin(), text.end()), error, false);
}

TEST_F(DispatchCycleTest, ModelValuesAreReadOnTheFirstPassAndAfterEachChange) {
  VyrDispatcher& d = h.dispatcher();
  EXPECT_DOUBLE_EQ(d.getQueueFactor(), 0.5);
  EXPECT_DOUBLE_EQ(d.getStopFactor(), 10.0);
  h.startPhase();
  h.pass();
  EXPECT_DOUBLE_EQ(d.getQueueFactor(), 1.0);
  EXPECT_DOUBLE_EQ(d.getSlowDownFactor(), 1.0);
  EXPECT_DOUBLE_EQ(d.getStopFactor(), 100.0);
  EXPECT_DOUBLE_EQ(d.m_dist_ratio, 1.0);
  EXPECT_DOUBLE_EQ(d.m_priority_ratio, 100000.0);
  EXPECT_DOUBLE_EQ(d.m_wait_time_ratio, 1.0);
  EXPECT_DOUBLE_EQ(d.m_topology.curveFactor, 0.01);
  EXPECT_FALSE(d.m_smart_terminate);

  std::string error;
  ASSERT_TRUE(setDistRatio(2.5, error)) << error;
  ASSERT_TRUE(setDistRatio(3.5, error)) << error;
  h.log.clear();
  h.pass();
  EXPECT_EQ(h.log.containing("[ChooseAGV]").size(), 1u);
  EXPECT_DOUBLE_EQ(d.m_dist_ratio, 3.5);
  ASSERT_TRUE(setDistRatio(1.0, error)) << error;
}

TEST_F(DispatchCycleTest, SceneLoadBoundsTheSearchCacheByTheParameter) {
  VyrDispatcher& d = h.dispatcher();
  ASSERT_TRUE(h.setParam("AStarCacheSize", 5));
  h.startPhase();
  EXPECT_EQ(d.m_topology.pathCacheCapacity(), 5u);
  for (const auto& [name, group] : d.m_topology.groups) EXPECT_EQ(group.pathCache.capacity(), 5u) << name;
}

TEST(EasyTimeLoggerTest, LogsStepsAndLoopsOfCyclesOf100MsOrMore) {
  FakeClock clock;
  qlm_test::LogCapture log;
  {
    EasyTimeLogger quick("schedule");
    quick.mark("lock");
    clock.advanceMs(99);
    quick.log();
  }
  EXPECT_TRUE(log.containing("[EasyTimeLogger]").empty());

  EasyTimeLogger logger("schedule");
  clock.advanceMs(3);
  logger.mark("lock");
  for (int step : {10, 30, 20}) {
    logger.loopMark("robots");
    clock.advanceMs(step);
  }
  logger.loopMark("robots");
  logger.loopMark("once");
  clock.advanceMs(40);
  logger.mark("getOrders");
  logger.log();
  EXPECT_EQ(log.containing("[EasyTimeLogger]"),
            (std::vector<std::string>{"[EasyTimeLogger][schedule|lock|3|getOrders|100|log|0|total|103]",
                                      "[EasyTimeLogger][schedule|robots|min|10|max|30|avg|20|cnt|3|total|60]"}));
}

TEST(StopwatchTest, StartsOnFirstReadingAndRestartsAfterReset) {
  FakeClock clock;
  Stopwatch watch;
  EXPECT_DOUBLE_EQ(elapsedSeconds(watch), 0.0);
  clock.advanceNs(1500999999);
  EXPECT_DOUBLE_EQ(watch.elapsedSeconds(), 1.5);
  resetElapsed(watch);
  EXPECT_FALSE(watch.started);
  clock.advanceMs(700);
  EXPECT_DOUBLE_EQ(elapsedSeconds(watch), 0.0);
  clock.advanceMs(250);
  EXPECT_DOUBLE_EQ(elapsedSeconds(watch), 0.25);
  Stopwatch idle;
  idle.reset();  // a stopwatch that never ran stays as it is
  EXPECT_FALSE(idle.started);
  EXPECT_EQ(idle.start, 0);
}

}  // namespace
}  // namespace dispatcher_test
