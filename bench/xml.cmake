# xml_bench: read + write of terminal-command-sized and larger documents, against pugixml's own
# parse + save of the same bytes.
add_executable(xml_bench ${CMAKE_CURRENT_SOURCE_DIR}/xml_bench.cpp)
target_include_directories(xml_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(xml_bench PRIVATE ${QUILLET_WARNINGS})
target_link_libraries(xml_bench PRIVATE quillet_xml pugixml::pugixml)
