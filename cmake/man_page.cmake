# Renders the scdoc source INPUT into the man page OUTPUT with SCDOC, after
# putting VERSION in for @PROJECT_VERSION@. The page's date is that of the
# last commit that changed the source (so that rebuilding gives the same
# page), or today outside a git checkout.
file(READ "${INPUT}" text)
set(PROJECT_VERSION "${VERSION}")
string(CONFIGURE "${text}" text @ONLY)
get_filename_component(dir "${OUTPUT}" DIRECTORY)
get_filename_component(name "${INPUT}" NAME)
set(source "${dir}/${name}")
file(WRITE "${source}" "${text}")

set(epoch "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct -- "${INPUT}"
    OUTPUT_VARIABLE epoch RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    set(epoch "")
  endif()
endif()
if(epoch STREQUAL "")
  string(TIMESTAMP epoch "%s" UTC)
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch} ${SCDOC}
  INPUT_FILE "${source}" OUTPUT_FILE "${OUTPUT}.tmp" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "scdoc failed on ${INPUT}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
