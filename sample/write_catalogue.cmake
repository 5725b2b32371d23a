# Joins the sample archives' entry lines into the catalogue file (cmake -P, driven by
# CMakeLists.txt). Inputs: ENTRIES (the entry files, intel first), OUTPUT. The file is
# rewritten only when its text changes, so that an unchanged catalogue rebuilds nothing.
set(text "")
foreach(entry IN LISTS ENTRIES)
  file(READ "${entry}" line)
  if(NOT line MATCHES "^[^ \n]+ [0-9a-f]+ [0-9]+\n$")
    message(FATAL_ERROR "${entry} does not hold one catalogue entry line")
  endif()
  string(APPEND text "${line}")
endforeach()
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
