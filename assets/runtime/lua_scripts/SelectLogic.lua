-- How the loaded plug-ins are wired together and started. Runs after
-- Config.lua.

-- Connects one plug-in's publisher of a topic to another's subscriber when
-- both plug-ins are loaded.
local function connectLoaded(from, to, topic)
  local publisher = qlm[from]
  local subscriber = qlm[to]
  if publisher and subscriber then
    publisher.connect(subscriber, topic)
    print("[SelectLogic] " .. from .. " -> " .. to .. ": " .. topic)
  end
end

-- The dispatcher's robot requests reach the simulated robots. Their status
-- goes to the robot link only: the robot link publishes the one fleet
-- message (real robots, then simulated ones) that the dispatcher and the
-- order interface read.
connectLoaded("VyrDispatcher", "VyrSimRobot", "qlm.protocol.vyr.Message_VyrCMD")
connectLoaded("VyrSimRobot", "VyrRobotAdapter", "qlm.protocol.vyr.Message_RobotsStatus")

QLM.startAll()
print("[SelectLogic] started " .. #QLM.loaded .. " plug-in(s)")
