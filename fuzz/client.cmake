quillet_fuzz(fuzz_client_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_client_reply.cpp
  DEPS quillet_client)
quillet_fuzz(fuzz_device_tools SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_device_tools.cpp
  DEPS quillet_client)
