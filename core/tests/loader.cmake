# Loader, registry and plug-in contract, with the fixture plug-ins.
qlm_add_test(core_loader_test SOURCES loader_test.cpp LIBS core qlm_core_test_support ${CMAKE_DL_LIBS})
if(TARGET core_loader_test)
  target_compile_definitions(core_loader_test PRIVATE QLM_CORE_FIXTURE_DIR="${QLM_CORE_FIXTURE_DIR}")
  add_dependencies(core_loader_test CoreFixGood CoreFixOld CoreFixNoConnect CoreFixRefuse CoreFixEmpty CoreFixDep)
endif()
