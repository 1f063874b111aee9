# quillet-device: long-polls /getjob and answers every job on /putresult (plays the device).
add_executable(quillet-device ${CMAKE_CURRENT_LIST_DIR}/quillet_device.cpp)
target_compile_options(quillet-device PRIVATE ${QUILLET_WARNINGS})
target_link_libraries(quillet-device PRIVATE quillet_client quillet_common)
install(TARGETS quillet-device RUNTIME DESTINATION bin)
