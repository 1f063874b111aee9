quillet_fuzz(fuzz_documents SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_documents.cpp
  DEPS quillet_bridge)
