-- Only the map reader (qlm -x MapOnly): for checking a site's maps.
QLM.chartReader = QLM.loadOptional("ChartReader")
QLM.startAll()
