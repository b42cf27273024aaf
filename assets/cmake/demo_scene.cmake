# The default scene archive, bin/assets/scene.zip.default, packed by
# qlm_scene_pack from the readable demo site in assets/demo/: scene.json (the
# scene), maps/*.smap (one map per floor) and robot.model (the robots'
# model). The host copies it into a new user-data directory; tests load it
# through scene/testing/demo_scene.h and depend on the target demo_scene.
if(TARGET qlm_scene_pack)
  set(QLM_DEMO_DIR ${CMAKE_CURRENT_SOURCE_DIR}/demo)
  file(GLOB QLM_DEMO_MAPS CONFIGURE_DEPENDS ${QLM_DEMO_DIR}/maps/*.smap)
  set(QLM_DEMO_ARCHIVE ${QLM_RUNTIME_DIR}/assets/scene.zip.default)
  add_custom_command(
    OUTPUT ${QLM_DEMO_ARCHIVE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QLM_RUNTIME_DIR}/assets
    COMMAND qlm_scene_pack --scene ${QLM_DEMO_DIR}/scene.json --maps ${QLM_DEMO_DIR}/maps
            --model ${QLM_DEMO_DIR}/robot.model --out ${QLM_DEMO_ARCHIVE}
    DEPENDS qlm_scene_pack ${QLM_DEMO_DIR}/scene.json ${QLM_DEMO_DIR}/robot.model ${QLM_DEMO_MAPS}
    COMMENT "Packing the demo scene into bin/assets/scene.zip.default"
    VERBATIM)
  add_custom_target(demo_scene ALL DEPENDS ${QLM_DEMO_ARCHIVE})
  qlm_add_to_demo(demo_scene)
endif()
