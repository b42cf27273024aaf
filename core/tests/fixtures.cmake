# Fixture plug-ins of the loader tests (see core/cmake/core_fixtures.cmake).
set(_fixture_src ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/basic_plugin.cpp)
qlm_core_fixture(CoreFixGood SOURCES ${_fixture_src})
target_compile_definitions(CoreFixGood PRIVATE FIXTURE_CONNECT=1)
qlm_core_fixture(CoreFixOld SOURCES ${_fixture_src})
target_compile_definitions(CoreFixOld PRIVATE FIXTURE_CONNECT=1 FIXTURE_MINOR=2)
qlm_core_fixture(CoreFixNoConnect SOURCES ${_fixture_src})
target_compile_definitions(CoreFixNoConnect PRIVATE FIXTURE_CONNECT=0)
qlm_core_fixture(CoreFixRefuse SOURCES ${_fixture_src})
target_compile_definitions(CoreFixRefuse PRIVATE FIXTURE_CONNECT=2)
qlm_core_fixture(CoreFixEmpty SOURCES ${_fixture_src})
target_compile_definitions(CoreFixEmpty PRIVATE FIXTURE_CONNECT=3)

# A plug-in with a dependency that only its own folder holds.
add_library(corefixdep SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/dependency.cpp)
set_target_properties(corefixdep PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QLM_CORE_FIXTURE_DIR}/CoreFixDep)
qlm_core_fixture(CoreFixDep SOURCES ${_fixture_src} LIBS corefixdep)
target_compile_definitions(CoreFixDep PRIVATE FIXTURE_CONNECT=1 FIXTURE_USES_DEP=1)

set(QLM_CORE_FIXTURES CoreFixGood CoreFixOld CoreFixNoConnect CoreFixRefuse CoreFixEmpty CoreFixDep corefixdep)
