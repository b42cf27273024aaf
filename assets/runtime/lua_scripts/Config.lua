-- Which plug-ins this installation loads. Runs after StartQLM.lua when no
-- connection script is chosen (option script / -x).

-- The map reader: reads the site's maps and publishes the current map.
QLM.chartReader = QLM.loadOptional("ChartReader")

-- The device proxy: doors, lifts, call terminals and bin monitors of the
-- scene over Modbus TCP.
QLM.proxy = QLM.loadOptional("VyrProxy")
