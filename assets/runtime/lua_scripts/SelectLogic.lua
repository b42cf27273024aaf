-- How the loaded plug-ins are wired together and started. Runs after
-- Config.lua.

QLM.startAll()
print("[SelectLogic] started " .. #QLM.loaded .. " plug-in(s)")
