-- How the loaded plug-ins are wired together and started. Runs after
-- Config.lua.

-- The dispatcher's view of the robots and its orders reach the order
-- interface.
if QLM.dispatcher and QLM.orderAdapter then
  QLM.dispatcher.connect(QLM.orderAdapter, "qlm.protocol.vyr.Message_DispatcherStatus")
  QLM.dispatcher.connect(QLM.orderAdapter, "qlm.protocol.vyr.Message_OrderStatus")
end

-- The dispatcher's block-group status reaches the Modbus slave, which
-- offers it to outside equipment as holding registers.
if QLM.dispatcher and QLM.modbusSlave then
  QLM.dispatcher.connect(QLM.modbusSlave, "qlm.protocol.vyr.Message_BlockGroupStatusList")
end

QLM.startAll()
print("[SelectLogic] started " .. #QLM.loaded .. " plug-in(s)")
