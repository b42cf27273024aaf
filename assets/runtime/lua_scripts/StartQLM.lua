-- Runs first, before Config.lua and SelectLogic.lua or a connection script.
-- Holds the helpers the other start scripts share.
--
-- The host gives the scripts: qlm.getPlugin(name), qlm.sleep(ms),
-- qlm.initModel(), tt.create(name) for tasks, cjson, and qlmConfig (the
-- host's options: simulation, useNetProtocol, logConfig, userDataDir,
-- script, plugin-path).

QLM = QLM or {}
QLM.loaded = QLM.loaded or {}   -- plug-in objects in load order
QLM.simulation = qlmConfig and qlmConfig.simulation == true

local function fileExists(path)
  local f = io.open(path, "rb")
  if f then f:close() return true end
  return false
end

-- The plug-in folders the host searches: ./plugins/ and each plugin-path.
function QLM.pluginFolders()
  local folders = { "./plugins/" }
  local extra = qlmConfig and qlmConfig["plugin-path"]
  if type(extra) == "table" then
    for _, folder in ipairs(extra) do
      if string.sub(folder, -1) ~= "/" then folder = folder .. "/" end
      table.insert(folders, folder)
    end
  end
  return folders
end

-- True when a plug-in library of that name is installed.
function QLM.pluginAvailable(name)
  for _, folder in ipairs(QLM.pluginFolders()) do
    if fileExists(folder .. name .. ".so") then return true end
  end
  return false
end

-- Loads a plug-in and remembers it for starting; nil when it is not
-- installed (an optional plug-in).
function QLM.loadOptional(name)
  if not QLM.pluginAvailable(name) then
    print("[StartQLM] plug-in " .. name .. " is not installed, skipped")
    return nil
  end
  return QLM.load(name)
end

-- Loads a plug-in the installation needs (a missing one raises fatal 50000).
function QLM.load(name)
  local p = qlm.getPlugin(name)
  table.insert(QLM.loaded, p)
  return p
end

-- Starts every loaded plug-in once, in load order.
function QLM.startAll()
  for _, p in ipairs(QLM.loaded) do
    if not QLM.started then p.start() end
  end
  QLM.started = true
end

print("[StartQLM] simulation: " .. tostring(QLM.simulation))
