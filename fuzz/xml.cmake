# fuzz_xml: the XML reader and the writer's round trip.
quillet_fuzz(fuzz_xml SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_xml.cpp DEPS quillet_xml)
