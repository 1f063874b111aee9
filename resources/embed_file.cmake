# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<symbol> -P embed_file.cmake
# Writes a C++ source that holds the exact bytes of INPUT as <ns>::<symbol>[] and
# <ns>::<symbol>Size. Used by quillet_embed_file (cmake/VersionInfo.cmake).

foreach(var INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_file.cmake: -D${var}=... is required")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# 16 bytes to a line.
string(REGEX REPLACE "(..)" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " body "${body}")
get_filename_component(input_name "${INPUT}" NAME)

set(content "// Generated from ${input_name} by the build; do not edit.
#include <cstddef>

namespace ${NAMESPACE} {

// One byte more than the file so that an empty file still gives a valid array.
extern const unsigned char ${NAME}[${size} + 1] = {
    ${body}0x00};
extern const std::size_t ${NAME}Size = ${size};

}  // namespace ${NAMESPACE}
")
file(WRITE "${OUTPUT}" "${content}")
