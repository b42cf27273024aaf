# Fixture plug-ins for the framework's own tests.
#
# qlm_core_fixture(Name SOURCES ... [LIBS ...]) builds a plug-in library the
# way qlm_add_plugin does (hidden visibility, one export) but into
# build/core-fixtures/, away from the run-time plug-in folder; the tests copy
# what they need into a temporary plugins/ folder. The RUNPATH is exactly
# $ORIGIN/Name plus the run-time tree, so a dependency is found only in the
# plug-in's own folder beside it.
set(QLM_CORE_FIXTURE_DIR ${CMAKE_BINARY_DIR}/core-fixtures)

function(qlm_core_fixture name)
  if(NOT QLM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  qlm_warnings(${name})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${QLM_CORE_FIXTURE_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN/${name};${QLM_RUNTIME_DIR}")
  target_compile_definitions(${name} PRIVATE QLM_PLUGIN_NAME="${name}")
  target_link_libraries(${name} PRIVATE core ${A_LIBS})
  qlm_plugin_exports_only(${name})
endfunction()
