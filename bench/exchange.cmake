# exchange_bench: complete command cycles through quillet against two relays of the same bytes
# without XML and log: bare_relay on the same HTTP layer, and beast_relay, a plain synchronous
# Boost.Beast server with a new thread per connection. service_bench: start time, idle memory and
# 1000 waiting polls of quillet, against nginx. Both drive the executables in the bin folder.
add_executable(bare_relay ${CMAKE_CURRENT_LIST_DIR}/bare_relay.cpp)
target_include_directories(bare_relay PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(bare_relay PRIVATE ${QUILLET_WARNINGS})
target_link_libraries(bare_relay PRIVATE quillet_http quillet_common)

add_executable(beast_relay ${CMAKE_CURRENT_LIST_DIR}/beast_relay.cpp)
target_include_directories(beast_relay PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(beast_relay PRIVATE ${QUILLET_WARNINGS})
target_link_libraries(beast_relay PRIVATE Boost::headers Threads::Threads)

add_executable(exchange_bench ${CMAKE_CURRENT_LIST_DIR}/exchange_bench.cpp)
target_include_directories(exchange_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(exchange_bench PRIVATE ${QUILLET_WARNINGS})
target_link_libraries(exchange_bench PRIVATE quillet_client quillet_test_support)
add_dependencies(exchange_bench quillet bare_relay beast_relay)

add_executable(service_bench ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp)
target_include_directories(service_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(service_bench PRIVATE ${QUILLET_WARNINGS})
target_link_libraries(service_bench PRIVATE quillet_client quillet_test_support)
add_dependencies(service_bench quillet bare_relay)
