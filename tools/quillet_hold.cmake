# quillet-hold: holds the host mutex while a command runs (plays the POS host in tests).
add_executable(quillet-hold ${CMAKE_CURRENT_LIST_DIR}/quillet_hold.cpp)
target_compile_options(quillet-hold PRIVATE ${QUILLET_WARNINGS})
target_link_libraries(quillet-hold PRIVATE quillet_platform quillet_client quillet_common)
install(TARGETS quillet-hold RUNTIME DESTINATION bin)

# Runs the real quillet-hold against this process's waits.
quillet_test(quillet_hold_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/platform_hold_test.cpp
  DEPS quillet_platform
  LABELS concurrent)
if(TARGET quillet_hold_test)  # not made by the fuzz build
  add_dependencies(quillet_hold_test quillet-hold)
  target_compile_definitions(quillet_hold_test PRIVATE QUILLET_HOLD_PATH="$<TARGET_FILE:quillet-hold>")
endif()
