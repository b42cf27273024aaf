-- Which plug-ins this installation loads. Runs after StartQLM.lua when no
-- connection script is chosen (option script / -x).

-- The map reader: reads the site's maps and publishes the current map.
QLM.chartReader = QLM.loadOptional("ChartReader")

-- The simulated robots: only with the option simulation. The robot link
-- tells them which robots of the scene to simulate.
if QLM.simulation then
  QLM.simRobot = QLM.loadOptional("VyrSimRobot")
end
