-- The full installation as one connection script: the same as running
-- Config.lua and then SelectLogic.lua (qlm -x FullFeature).
dofile("./lua_scripts/Config.lua")
dofile("./lua_scripts/SelectLogic.lua")
