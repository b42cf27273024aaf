-- Which plug-ins this installation loads. Runs after StartQLM.lua when no
-- connection script is chosen (option script / -x).

-- The map reader: reads the site's maps and publishes the current map.
QLM.chartReader = QLM.loadOptional("ChartReader")

-- The order interface: orders and status for outside systems over HTTP,
-- TCP and WebSocket.
QLM.orderAdapter = QLM.loadOptional("VyrOrderAdapter")
