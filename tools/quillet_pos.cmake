# quillet-pos: posts a terminal command to /TerminalXMLCall and prints the reply (plays the host).
add_executable(quillet-pos ${CMAKE_CURRENT_LIST_DIR}/quillet_pos.cpp)
target_compile_options(quillet-pos PRIVATE ${QUILLET_WARNINGS})
target_link_libraries(quillet-pos PRIVATE quillet_client quillet_common Threads::Threads)
install(TARGETS quillet-pos RUNTIME DESTINATION bin)
