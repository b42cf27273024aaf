# Bin lookups by name through the bin storage.
if(TARGET storekeep)
  qlm_add_bench(bin_lookup_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bin_lookup_bench.cpp
    LIBS storekeep SQLiteCpp SQLite::SQLite3)
  target_include_directories(bin_lookup_bench PRIVATE ${CMAKE_SOURCE_DIR}/utils/tests)
endif()
