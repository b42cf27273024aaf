# The bucketed hash map: look-ups and inserts, alone and under concurrent readers.
qlm_add_bench(hash_map_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hash_map_bench.cpp LIBS utils)
