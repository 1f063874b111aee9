# archive_latency_bench: status-page latency while quillet packs a 100 MiB rotated part under
# load, against the same requests on the idle service.
add_executable(archive_latency_bench ${CMAKE_CURRENT_LIST_DIR}/archive_latency_bench.cpp)
target_include_directories(archive_latency_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(archive_latency_bench PRIVATE ${QUILLET_WARNINGS})
target_link_libraries(archive_latency_bench PRIVATE quillet_client quillet_test_support)
add_dependencies(archive_latency_bench quillet)
