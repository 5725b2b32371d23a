# Makes one sample update archive and its catalogue entry (cmake -P, driven by CMakeLists.txt):
# a fresh bundle from make-bundle.sh, then the publisher's own make-package, whose printed
# entry line is kept in ENTRY. Inputs: MAKE_BUNDLE, MAKE_PACKAGE, CODESIGN, EXECUTABLE,
# VERSION, IDENTIFIER, WORK (scratch folder, replaced), ARCHIVE, ENTRY.
foreach(input MAKE_BUNDLE MAKE_PACKAGE CODESIGN EXECUTABLE VERSION IDENTIFIER WORK ARCHIVE ENTRY)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "pack_sample.cmake needs -D${input}=...")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
get_filename_component(archive_dir "${ARCHIVE}" DIRECTORY)
file(MAKE_DIRECTORY "${archive_dir}")

execute_process(
  COMMAND "${MAKE_BUNDLE}" "${WORK}/Corvane.app" "${VERSION}" "${IDENTIFIER}" "${EXECUTABLE}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make-bundle.sh failed (${status})")
endif()

execute_process(
  COMMAND "${MAKE_PACKAGE}" "${WORK}/Corvane.app" "${ARCHIVE}" --codesign "${CODESIGN}"
  OUTPUT_VARIABLE entry
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make-package failed (${status})")
endif()
file(WRITE "${ENTRY}" "${entry}")
