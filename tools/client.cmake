# quillet_client: the blocking HTTP/1.1 client under quillet-pos, quillet-device and the
# end-to-end tests.
quillet_library(quillet_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/client.cpp)

quillet_test(client_test
  SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/client_test.cpp
  DEPS quillet_client)
