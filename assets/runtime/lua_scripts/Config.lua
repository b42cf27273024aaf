-- Which plug-ins this installation loads. Runs after StartQLM.lua when no
-- connection script is chosen (option script / -x).

-- The map reader: reads the site's maps and publishes the current map.
QLM.chartReader = QLM.loadOptional("ChartReader")

-- The dispatcher: orders, robots and traffic on the site.
QLM.dispatcher = QLM.loadOptional("VyrDispatcher")

-- The order interface: orders and status for outside systems over HTTP,
-- TCP and WebSocket.
QLM.orderAdapter = QLM.loadOptional("VyrOrderAdapter")

-- The device proxy: doors, lifts, call terminals and bin monitors of the
-- scene over Modbus TCP.
QLM.proxy = QLM.loadOptional("VyrProxy")

-- The robot link: drives the scene's real robots and hands the simulated
-- ones to VyrSimRobot; it creates no robot itself.
QLM.robotAdapter = QLM.loadOptional("VyrRobotAdapter")

-- The simulated robots: only with the option simulation. The robot link
-- tells them which robots of the scene to simulate.
if QLM.simulation then
  QLM.simRobot = QLM.loadOptional("VyrSimRobot")
end

-- The simulated lift and door: only with the option simulation. They stand
-- in for the lifts and doors the scene marks "simulate".
if QLM.simulation then
  QLM.simLift = QLM.loadOptional("VyrSimLift")
  QLM.simDoor = QLM.loadOptional("VyrSimDoor")
end

-- Keep last: merges the robot-model device types the loaded plug-ins
-- declared into robot.model.
qlm.initModel()
