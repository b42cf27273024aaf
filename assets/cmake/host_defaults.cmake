# Default robot model of a new user-data directory: the demo site's model,
# laid out as bin/assets/robot.model.default (the host copies it into the
# user-data directory when robot.model is missing, never over an existing
# one). The default calibration comes from assets/defaults/robot.cp.default.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/demo/robot.model ${QLM_RUNTIME_DIR}/assets/robot.model.default COPYONLY)
