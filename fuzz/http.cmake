# fuzz_http: one client's bytes through the connection-serving code. The http sources are
# compiled into the target so that they carry the fuzzer's coverage instrumentation.
quillet_fuzz(fuzz_http
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_http.cpp
          ${PROJECT_SOURCE_DIR}/http/serve.cpp
          ${PROJECT_SOURCE_DIR}/http/peer_watcher.cpp
          ${PROJECT_SOURCE_DIR}/http/body_buffer.cpp
          ${PROJECT_SOURCE_DIR}/http/limits.cpp
  DEPS quillet_common Threads::Threads Boost::headers)
