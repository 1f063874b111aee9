# log_bench: TLog throughput and call latency against spdlog (the anchor, only used here).
find_package(spdlog CONFIG QUIET)
if(spdlog_FOUND)
  add_executable(log_bench ${CMAKE_CURRENT_SOURCE_DIR}/log_bench.cpp)
  target_compile_options(log_bench PRIVATE ${QUILLET_WARNINGS})
  target_link_libraries(log_bench PRIVATE quillet_log spdlog::spdlog Threads::Threads)
else()
  message(STATUS "spdlog not found: log_bench is not built")
endif()
