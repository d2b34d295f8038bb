# Installation layout, the man pages, shell completion and the Debian
# packages.
#
#   cmake --install BUILD --prefix /usr/local   # the program
#   cmake --install BUILD --component standin   # the stand-in
#   cmake --build BUILD --target package        # tidewharf_VERSION_ARCH.deb and,
#                                               # with the stand-in built,
#                                               # tidewharf-standin_VERSION_ARCH.deb
#
# The man pages are written in scdoc and rendered at build time. The packages
# are made by CPack's DEB generator, one per install component (program,
# standin); the man pages and changelogs go into them compressed, as
# Debian's policy asks, while a plain install keeps a page as NAME.1.

option(TIDEWHARF_INSTALL_STANDIN "Also install the local stand-in of the service, as tidewharf-standin" OFF)
set(TIDEWHARF_DEB_MAINTAINER "TideWharf maintainers <maintainers@tidewharf.invalid>"
  CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(TW_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(TW_MAN_PAGE ${CMAKE_BINARY_DIR}/packaging/tidewharf.1)
set(TW_STANDIN_MAN_PAGE ${CMAKE_BINARY_DIR}/packaging/tidewharf-standin.1)

find_program(SCDOC_EXECUTABLE scdoc)
if(NOT SCDOC_EXECUTABLE)
  message(FATAL_ERROR "scdoc is needed to build the man pages (scripts/install-deps.sh installs it)")
endif()
# tw_man_page(PAGE SOURCE): renders the scdoc SOURCE into PAGE.
function(tw_man_page page source)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC_EXECUTABLE} -DVERSION=${PROJECT_VERSION}
            -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DINPUT=${source} -DOUTPUT=${page}
            -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Rendering the man page ${source}")
endfunction()
tw_man_page(${TW_MAN_PAGE} ${TW_PACKAGING_DIR}/tidewharf.1.scd)
add_custom_target(tw_man_page ALL DEPENDS ${TW_MAN_PAGE})

# Paths are relative to the prefix, so that `cmake --install --prefix`
# and the package (prefix /usr) agree.
install(TARGETS tidewharf RUNTIME DESTINATION bin COMPONENT program)
install(FILES ${TW_MAN_PAGE} DESTINATION share/man/man1 COMPONENT program)
install(FILES ${TW_PACKAGING_DIR}/completions/tidewharf.bash
  DESTINATION share/bash-completion/completions RENAME tidewharf COMPONENT program)
install(FILES ${TW_PACKAGING_DIR}/completions/_tidewharf DESTINATION share/zsh/vendor-completions COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${TW_PACKAGING_DIR}/copyright DESTINATION share/doc/tidewharf
  COMPONENT program)
set(CPACK_COMPONENTS_ALL program)

# The stand-in is a component of its own: `cmake --install` leaves it out
# unless asked for by name (or TIDEWHARF_INSTALL_STANDIN), and it has a
# package of its own.
if(TIDEWHARF_INSTALL_STANDIN AND NOT TARGET tidewharf-standin)
  message(FATAL_ERROR "TIDEWHARF_INSTALL_STANDIN needs TIDEWHARF_STANDIN=ON")
endif()
if(TARGET tidewharf-standin)
  tw_man_page(${TW_STANDIN_MAN_PAGE} ${TW_PACKAGING_DIR}/tidewharf-standin.1.scd)
  add_custom_target(tw_standin_man_page ALL DEPENDS ${TW_STANDIN_MAN_PAGE})
  set(standin_only EXCLUDE_FROM_ALL)
  if(TIDEWHARF_INSTALL_STANDIN)
    set(standin_only "")
  endif()
  install(TARGETS tidewharf-standin RUNTIME DESTINATION bin COMPONENT standin ${standin_only})
  install(FILES ${TW_STANDIN_MAN_PAGE} DESTINATION share/man/man1 COMPONENT standin ${standin_only})
  install(FILES ${TW_PACKAGING_DIR}/copyright DESTINATION share/doc/tidewharf-standin COMPONENT standin
    ${standin_only})
  list(APPEND CPACK_COMPONENTS_ALL standin)
endif()

# The Debian packages, one per component.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME tidewharf)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TIDEWHARF_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TIDEWHARF_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Each package's Description: its summary line, then its long description.
# (CPack would put one CPACK_PACKAGE_DESCRIPTION_SUMMARY before both.)
file(READ ${TW_PACKAGING_DIR}/description description)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "client and MCP server for the TideWharf research service\n${description}")
file(READ ${TW_PACKAGING_DIR}/standin/description description)
set(CPACK_DEBIAN_STANDIN_DESCRIPTION "local stand-in of the TideWharf service for testing scripts\n${description}")

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME tidewharf)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
# libcurl is loaded with dlopen on first use, which dpkg-shlibdeps cannot
# see; it finds the rest. Its lower bound is the oldest version the program
# accepts at run time (http/curl_api.hpp). The secret store is reached
# over D-Bus without a library (src/dbus/).
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
# Without bash-completion the completion file above is never loaded.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS "gnome-keyring | keepassxc, xdg-utils")

# The stand-in's libraries (cpp-httplib, OpenSSL, the C++ runtime) are all
# found by dpkg-shlibdeps; scripts that drive it want the program, and its
# tests use curl and jq.
set(CPACK_DEBIAN_STANDIN_PACKAGE_NAME tidewharf-standin)
set(CPACK_DEBIAN_STANDIN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_STANDIN_PACKAGE_SUGGESTS "tidewharf, curl, jq")
# The changelog entry carries the date of the commit the package is built
# from, so that packing the same commit twice gives the same file.
set(TW_CHANGELOG_DATE "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%cD
    OUTPUT_VARIABLE TW_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(TW_CHANGELOG_DATE STREQUAL "")
  string(TIMESTAMP TW_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(TW_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog)
configure_file(${TW_PACKAGING_DIR}/changelog.in ${TW_CHANGELOG} @ONLY)
set(TW_STANDIN_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/standin/changelog)
configure_file(${TW_PACKAGING_DIR}/standin/changelog.in ${TW_STANDIN_CHANGELOG} @ONLY)
# Compresses the man pages and adds the changelogs in the staging trees.
set(TW_DEB_STAGE_SCRIPT ${CMAKE_BINARY_DIR}/packaging/deb_stage.cmake)
configure_file(${CMAKE_SOURCE_DIR}/cmake/deb_stage.cmake.in ${TW_DEB_STAGE_SCRIPT} @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${TW_DEB_STAGE_SCRIPT})
include(CPack)

# Checks of the man page, the completion, the install layout and the package
# (tests/package). They belong to the release build, which is the one that
# gets packaged; the sanitizer build would only repeat them.
if(TIDEWHARF_TESTS AND NOT TIDEWHARF_SANITIZE)
  set(TW_PACKAGE_TESTS ${CMAKE_SOURCE_DIR}/tests/package)
  set(TW_DEB_DIR ${CMAKE_BINARY_DIR}/package-test)
  add_test(NAME package.man_lint COMMAND ${TW_PACKAGE_TESTS}/man_test.sh lint ${TW_MAN_PAGE})
  add_test(NAME package.man_covers_help
    COMMAND ${TW_PACKAGE_TESTS}/man_test.sh covers-help ${TW_MAN_PAGE} $<TARGET_FILE:tidewharf>)
  foreach(shell IN ITEMS bash zsh)
    add_test(NAME package.completion_${shell}
      COMMAND ${TW_PACKAGE_TESTS}/completion_test.sh ${shell} ${TW_PACKAGING_DIR}/completions $<TARGET_FILE:tidewharf>)
  endforeach()
  # Exit status 77: zsh is not installed.
  set_tests_properties(package.completion_zsh PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME package.install_layout COMMAND ${TW_PACKAGE_TESTS}/package_test.sh install ${CMAKE_BINARY_DIR})
  add_test(NAME package.deb_build COMMAND ${TW_PACKAGE_TESTS}/package_test.sh build ${CMAKE_BINARY_DIR} ${TW_DEB_DIR})
  add_test(NAME package.deb_fields
    COMMAND ${TW_PACKAGE_TESTS}/package_test.sh fields ${TW_DEB_DIR} ${PROJECT_VERSION} ${TIDEWHARF_DEB_MAINTAINER})
  add_test(NAME package.deb_contents COMMAND ${TW_PACKAGE_TESTS}/package_test.sh contents ${TW_DEB_DIR} ${CMAKE_BINARY_DIR})
  set(packages tidewharf)
  if(TARGET tidewharf-standin)
    list(APPEND packages tidewharf-standin)
    add_test(NAME package.standin_man_lint COMMAND ${TW_PACKAGE_TESTS}/man_test.sh lint ${TW_STANDIN_MAN_PAGE})
    add_test(NAME package.standin_man_covers_flags
      COMMAND ${TW_PACKAGE_TESTS}/man_test.sh covers-flags ${TW_STANDIN_MAN_PAGE} $<TARGET_FILE:tidewharf-standin>)
    add_test(NAME package.standin_deb_fields COMMAND ${TW_PACKAGE_TESTS}/package_test.sh standin-fields ${TW_DEB_DIR}
      ${PROJECT_VERSION} ${TIDEWHARF_DEB_MAINTAINER})
    add_test(NAME package.standin_deb_contents
      COMMAND ${TW_PACKAGE_TESTS}/package_test.sh standin-contents ${TW_DEB_DIR} ${CMAKE_BINARY_DIR})
    set_tests_properties(package.standin_deb_fields package.standin_deb_contents PROPERTIES FIXTURES_REQUIRED tw_deb)
  endif()
  add_test(NAME package.deb_lintian COMMAND ${TW_PACKAGE_TESTS}/package_test.sh lintian ${TW_DEB_DIR} ${packages})
  # Both install from this build tree, writing its install manifest.
  set_tests_properties(package.install_layout package.deb_build PROPERTIES RESOURCE_LOCK tw_build_install)
  set_tests_properties(package.deb_build PROPERTIES FIXTURES_SETUP tw_deb)
  set_tests_properties(package.deb_fields package.deb_contents package.deb_lintian PROPERTIES FIXTURES_REQUIRED tw_deb)
endif()
