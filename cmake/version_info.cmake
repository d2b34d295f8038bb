# Writes OUTPUT with the commit and the build time (UTC). A rebuild of the
# same commit keeps the file, and so its time, so that nothing is relinked
# when nothing changed.
set(commit "unknown")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(commit "${out}")
  endif()
endif()
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old MATCHES "Commit = \"${commit}\"")
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUTPUT}" "// Generated at build time.\n#include \"version/version.hpp\"\n\nnamespace version {\nconst char* const Commit = \"${commit}\";\nconst char* const Date = \"${date}\";\n}  // namespace version\n")
