# status_bench_server: a fixed page through HttpServer, the load target of status_bench.sh.
add_executable(status_bench_server ${CMAKE_CURRENT_SOURCE_DIR}/status_bench_server.cpp)
target_include_directories(status_bench_server PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(status_bench_server PRIVATE ${QUILLET_WARNINGS})
target_link_libraries(status_bench_server PRIVATE quillet_http)
