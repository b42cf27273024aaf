-- How the loaded plug-ins are wired together and started. Runs after
-- Config.lua.

-- Connects the topics of one plug-in's publishers to another plug-in when
-- both are loaded (the host keeps each loaded plug-in as qlm[name]).
local function connectWhenLoaded(from, to, topics)
  local publisher, subscriber = qlm[from], qlm[to]
  if not (publisher and subscriber) then return end
  for _, topic in ipairs(topics) do publisher.connect(subscriber, topic) end
end

-- The dispatcher's view of the robots and its orders reach the order
-- interface.
connectWhenLoaded("VyrDispatcher", "VyrOrderAdapter", {
  "qlm.protocol.vyr.Message_DispatcherStatus",
  "qlm.protocol.vyr.Message_OrderStatus",
})

-- Door, lift and terminal status of the device proxy. The dispatcher reads
-- doors and lifts only; call terminals are shown by the order interface.
local doorAndLiftTopics = {
  "qlm.protocol.vyr.Message_LiftsStatus",
  "qlm.protocol.vyr.Message_DoorsStatus",
}
connectWhenLoaded("VyrProxy", "VyrDispatcher", doorAndLiftTopics)
connectWhenLoaded("VyrProxy", "VyrOrderAdapter", {
  "qlm.protocol.vyr.Message_LiftsStatus",
  "qlm.protocol.vyr.Message_DoorsStatus",
  "qlm.protocol.vyr.Message_TerminalsStatus",
})

-- Lift and door status of the simulated lift and door.
local simLiftTopics = { "qlm.protocol.vyr.Message_LiftsStatus" }
local simDoorTopics = { "qlm.protocol.vyr.Message_DoorsStatus" }
connectWhenLoaded("VyrSimLift", "VyrDispatcher", simLiftTopics)
connectWhenLoaded("VyrSimLift", "VyrOrderAdapter", simLiftTopics)
connectWhenLoaded("VyrSimDoor", "VyrDispatcher", simDoorTopics)
connectWhenLoaded("VyrSimDoor", "VyrOrderAdapter", simDoorTopics)

-- Lift and door status of the lift adapter and the door adapter (loaded
-- only when Config.lua is given them, see the README).
connectWhenLoaded("VyrLiftAdapter", "VyrDispatcher", simLiftTopics)
connectWhenLoaded("VyrLiftAdapter", "VyrOrderAdapter", simLiftTopics)
connectWhenLoaded("VyrDoorAdapter", "VyrDispatcher", simDoorTopics)
connectWhenLoaded("VyrDoorAdapter", "VyrOrderAdapter", simDoorTopics)

-- The dispatcher's robot requests reach the simulated robots. Their status
-- goes to the robot link only: the robot link publishes the one fleet
-- message (real robots, then simulated ones) that the dispatcher and the
-- order interface read.
connectWhenLoaded("VyrDispatcher", "VyrSimRobot", { "qlm.protocol.vyr.Message_VyrCMD" })
connectWhenLoaded("VyrSimRobot", "VyrRobotAdapter", { "qlm.protocol.vyr.Message_RobotsStatus" })
connectWhenLoaded("VyrDispatcher", "VyrRobotAdapter", { "qlm.protocol.vyr.Message_VyrCMD" })
connectWhenLoaded("VyrRobotAdapter", "VyrDispatcher", { "qlm.protocol.vyr.Message_RobotsStatus" })
connectWhenLoaded("VyrRobotAdapter", "VyrOrderAdapter", { "qlm.protocol.vyr.Message_RobotsStatus" })

-- The dispatcher's block-group status reaches the Modbus slave (loaded by a
-- connection script, not by default), which offers it to outside equipment
-- as holding registers.
connectWhenLoaded("VyrDispatcher", "VyrModbusSlave", { "qlm.protocol.vyr.Message_BlockGroupStatusList" })

-- Keep last.
QLM.startAll()
print("[SelectLogic] started " .. #QLM.loaded .. " plug-in(s)")
