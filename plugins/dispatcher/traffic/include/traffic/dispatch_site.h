// DispatchSite: the site the robots share, as the traffic and scheduling
// code sees it: the dispatcher's parameters, the road networks, the robots,
// doors and lifts, the order manager, the block-group owners, the
// multi-agent planner's flags and the model values, with the queries on
// them. DispatchSite derives from it and fills it; robots, doors, lifts,
// their workers, the multi-agent planner's steps and the scheduler keep a
// back pointer to it. The calls that leave the site go through `actions`.
//
// Every member keeps the guard it has in the dispatcher: the dispatcher
// lock (m_mutex of DispatchSite) unless its comment says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "core/param.h"
#include "orders/order_manager.h"
#include "orders/order_manager_host.h"
#include "planning/astar_topology.h"
#include "traffic/collision_index.h"
#include "traffic/door.h"
#include "traffic/lift.h"
#include "traffic/robot.h"
#include "traffic/site_actions.h"
#include "traffic/wait_for_graph.h"
#include "traffic/yield_rule.h"

class DispatchSite : public OrderManagerHost {
 public:
  ~DispatchSite() override = default;

  // ---- queries on the site ----
  // Records in every other robot's share lists that `robotName` claims
  // `pointId`.
  void addRobotSharePoint(const std::string& robotName, int32_t pointId);
  // Rebuilds the owners of each park and charge point from the robots'
  // point sets (initScene, after the point tags).
  void indexSharePoints();
  // The cost of a robot for an order: distance, priority and waiting time
  // weighted by the model values.
  double getAgvCost(double distance, int32_t priority, double waitTime) const;
  double getQueueFactor() const;
  double getSlowDownFactor() const;
  double getStopFactor() const;

  // ---- OrderManagerHost: the site model ----
  bool robotGroup(const std::string& robotName, std::string& group) const override;
  const qlm::algorithm::TopoGraph* groupTopology(const std::string& group) const override;
  qlm::algorithm::Landmark robotLandmark(const std::string& robotName, int32_t pointId) const override;

  // ==== members ====
  // The calls that leave the site; set by the owner (the dispatcher itself).
  SiteActions* actions = nullptr;
  // Parameters: declared and loaded by loadFromConfigFile, changed at any
  // time through the parameter store; every read takes the current atomic
  // value (and clears the changed flag, hence mutable).
  mutable qlm::MutableParam<double> JoinableDist;
  mutable qlm::MutableParam<int32_t> DelayFinishTime;
  mutable qlm::MutableParam<double> PlanDist;
  mutable qlm::MutableParam<double> PlanStep;
  mutable qlm::MutableParam<double> TurnAngle;
  mutable qlm::MutableParam<double> StopSafeDist;
  mutable qlm::MutableParam<bool> AutoLock;
  mutable qlm::MutableParam<bool> AutoPark;
  mutable qlm::MutableParam<bool> AutoCharge;
  mutable qlm::MutableParam<double> StartParkTime;
  mutable qlm::MutableParam<double> StartChargeTime;
  mutable qlm::MutableParam<int32_t> SleepTime;
  mutable qlm::MutableParam<bool> MAPF;
  mutable qlm::MutableParam<bool> MAPF_MovablePark;        // key "MAPF-MovablePark"
  mutable qlm::MutableParam<bool> HitchStrategy;
  mutable qlm::MutableParam<bool> MAPF_FinalPoint;         // key "MAPF-FinalPoint"
  mutable qlm::MutableParam<bool> MAPF_PhysicalCollision;  // key "MAPF-PhysicalCollision"
  mutable qlm::MutableParam<bool> MAPF_SleepInBin;         // key "MAPF-SleepInBin"
  mutable qlm::MutableParam<int32_t> MAPF_Vision;          // key "MAPF-Vision"
  mutable qlm::MutableParam<double> MAPF_TimeLimit;        // key "MAPF-TimeLimit"
  mutable qlm::MutableParam<int32_t> MAPF_StepLimit;       // key "MAPF-StepLimit"
  mutable qlm::MutableParam<double> AvoidPlanDist;
  mutable qlm::MutableParam<double> BlockToAvoidTime;
  mutable qlm::MutableParam<bool> ClearDBOnStart;
  mutable qlm::MutableParam<double> OpenDoorDist;
  mutable qlm::MutableParam<double> OpenLiftDist;
  mutable qlm::MutableParam<bool> CompatibleOldQLM;
  mutable qlm::MutableParam<bool> CheckRotateCollision;
  mutable qlm::MutableParam<bool> UseStrictRotateCollision;
  mutable qlm::MutableParam<std::string> FromBinTask;
  mutable qlm::MutableParam<std::string> ToBinTask;
  // The plug-ins that serve the doors and lifts the scene does not simulate.
  mutable qlm::MutableParam<std::string> DoorProvider;
  mutable qlm::MutableParam<std::string> LiftProvider;
  mutable qlm::MutableParam<std::string> SimpleOrderStatePosterId;
  mutable qlm::MutableParam<bool> UseEuclideanDistEstimation;
  // Bound of each group's A* result cache, applied at every scene load.
  mutable qlm::MutableParam<int32_t> AStarCacheSize;
  // Seconds an ended order (or simple order) stays in memory before it may
  // leave; queries and commands on it later are answered from storage.
  mutable qlm::MutableParam<int32_t> EndedOrderRetention;
  // Whether the schedule writes its debug lines per order and per robot and
  // order pair (off: with many waiting orders they flood the log).
  mutable qlm::MutableParam<bool> PassDetailLog;

  // The road network of each robot group and the scene's region, block-group
  // and area tables. Written by initScene (m_mutex held) and updateModel
  // (cycle thread, factors only); read by every step of the pass and the
  // services that take m_mutex.
  qlm::algorithm::AstarTopology m_topology;
  // The robots by name (iterated in name order by every step). Rebuilt by
  // initScene, whose robots keep their run-time state while their names
  // stay; read and changed by the pass; m_mutex.
  std::map<std::string, Robot> m_robots;
  // The scene's lifts and doors by name; kept like the robots; m_mutex.
  std::unordered_map<std::string, Lift> m_lifts;
  std::unordered_map<std::string, Door> m_doors;
  // The robot groups of the scene, rebuilt by every initScene; m_mutex.
  std::unordered_map<std::string, std::set<std::string>> m_group_robots;
  std::unordered_map<std::string, std::string> m_robot_group;
  // Block group -> owner ("" free): reset by initScene, changed by the
  // block-group steps and services; m_mutex.
  std::unordered_map<std::string, std::string> m_block_group_owner;
  // Point id -> the robots whose park (charge) points hold it, in name
  // order: the owners addRobotSharePoint looks up. Rebuilt by
  // indexSharePoints; m_mutex.
  std::unordered_map<int32_t, std::vector<std::string>> m_park_point_robots;
  std::unordered_map<int32_t, std::vector<std::string>> m_charge_point_robots;
  // The robots by where the collision step can meet them: filled for the
  // executor steps of a pass (CollisionIndex::PassScope), each robot's
  // entry worked out again when its occupied path is rebuilt; empty
  // between passes; m_mutex.
  CollisionIndex m_collision_index;
  // Who waits for whom: cleared before the executor steps of a pass,
  // filled by them, read for circular waits after them; m_mutex.
  WaitForGraph m_wait_for;
  // Who gave way to whom in circular waits (giveWayInCircularWaits after
  // the report of each pass); m_mutex.
  YieldRule m_yield_rule;
  // The robot orders; m_mutex (read by selectOrder under it).
  OrderManager m_order_manager;
  // The multi-agent planner's state: its data must be built again; its last
  // plan is not usable. Cycle thread.
  bool m_mapf_init_pending = true;
  bool m_mapf_not_ready = true;
  // While set (robots that are not ignored are still disconnected after the
  // start), the robot steps, the automatic orders and the scheduling wait.
  // Written by updateRobotStatus only; cycle thread.
  bool m_reboot_disconnect = true;
  // Model values, written by updateModel (cycle thread), read by the pass.
  bool m_smart_terminate = false;
  double m_dist_ratio = 1.0;
  double m_priority_ratio = 100000.0;
  double m_wait_time_ratio = 1.0;
  double m_queue_factor = 0.5;
  double m_slow_down_factor = 1.0;
  double m_stop_factor = 10.0;
};
