# Turns a catalogue file into the header package.cpp compiles in.
#
#   cmake -DCATALOGUE=<file> -DHEADER=<output .h> -P catalogue.cmake
#
# The catalogue holds two lines "<name> <sha256> <bytes>", the Intel archive first, then the
# Apple-silicon one; blank lines and lines starting with "#" are ignored. Anything else, a name
# that is not the expected one, a digest that is not 64 lowercase hexadecimal digits or a size
# that is not a decimal signed 64-bit count, stops the build: a wrong catalogue must never ship.

cmake_minimum_required(VERSION 3.25)

set(expected_names
  "corvane-serato-21.8.3-intel.app.tar.gz"
  "corvane-serato-21.8.3-apple-silicon.app.tar.gz")
set(entry_keys INTEL ARM)

if(NOT DEFINED CATALOGUE OR NOT DEFINED HEADER)
  message(FATAL_ERROR "usage: cmake -DCATALOGUE=<file> -DHEADER=<file> -P catalogue.cmake")
endif()
if(NOT EXISTS "${CATALOGUE}")
  message(FATAL_ERROR "Package catalogue ${CATALOGUE} does not exist.")
endif()

set(where "Package catalogue ${CATALOGUE}")
file(STRINGS "${CATALOGUE}" lines ENCODING UTF-8)
set(entries "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  list(APPEND entries "${line}")
endforeach()

list(LENGTH entries count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "${where}: expected 2 entries (intel, apple-silicon), found ${count}.")
endif()

set(definitions "")
foreach(index RANGE 1)
  list(GET entries ${index} entry)
  list(GET expected_names ${index} expected_name)
  list(GET entry_keys ${index} key)
  if(NOT entry MATCHES "^([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)$")
    message(FATAL_ERROR "${where}: '${entry}' is not '<name> <sha256> <bytes>'.")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(sha "${CMAKE_MATCH_2}")
  set(bytes "${CMAKE_MATCH_3}")
  if(NOT name STREQUAL expected_name)
    message(FATAL_ERROR "${where}: entry ${index} is '${name}', not '${expected_name}'.")
  endif()
  if(NOT sha MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${where}: the digest of ${name} is not lowercase hexadecimal.")
  endif()
  string(LENGTH "${sha}" sha_length)
  if(NOT sha_length EQUAL 64)
    message(FATAL_ERROR "${where}: the digest of ${name} has ${sha_length} digits.")
  endif()
  # Decimal, no sign, no leading zeros, and at most INT64_MAX (9223372036854775807).
  string(LENGTH "${bytes}" bytes_length)
  if(NOT bytes MATCHES "^(0|[1-9][0-9]*)$" OR bytes_length GREATER 19 OR
     (bytes_length EQUAL 19 AND bytes STRGREATER "9223372036854775807"))
    message(FATAL_ERROR "${where}: the size of ${name}, '${bytes}', is not a byte count.")
  endif()
  string(APPEND definitions
    "#define CORVANE_CATALOGUE_${key}_NAME \"${name}\"\n"
    "#define CORVANE_CATALOGUE_${key}_SHA \"${sha}\"\n"
    "#define CORVANE_CATALOGUE_${key}_BYTES INT64_C(${bytes})\n")
endforeach()

set(content "// Generated from ${CATALOGUE} by package/catalogue.cmake; do not edit.\n")
string(APPEND content "#pragma once\n\n#include <cstdint>\n\n${definitions}")
# Replaced only when it changes, so that an unchanged catalogue recompiles nothing.
file(WRITE "${HEADER}.new" "${content}")
file(COPY_FILE "${HEADER}.new" "${HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${HEADER}.new")
