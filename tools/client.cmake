# quillet_client: the blocking HTTP/1.1 client under quillet-pos, quillet-device and the
# end-to-end tests, with what the tools share (device script, error-reply check, percentiles).
quillet_library(quillet_client SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tool_support.cpp
  DEPS quillet_common)
target_compile_definitions(quillet_client PRIVATE QUILLET_TOOLS_VERSION="${PROJECT_VERSION}")

quillet_test(client_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/client_test.cpp
  DEPS quillet_client)
