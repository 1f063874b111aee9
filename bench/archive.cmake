# archive_bench: the log archive step against `zip -6` and bare zlib on a generated 100 MiB log.
add_executable(archive_bench ${CMAKE_CURRENT_LIST_DIR}/archive_bench.cpp)
target_compile_options(archive_bench PRIVATE ${QUILLET_WARNINGS})
target_link_libraries(archive_bench PRIVATE quillet_log_archive ZLIB::ZLIB)
