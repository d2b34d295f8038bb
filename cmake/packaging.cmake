# Installation layout, the man page, shell completion and the Debian package.
#
#   cmake --install BUILD --prefix /usr/local
#   cmake --build BUILD --target package        # tidewharf_VERSION_ARCH.deb
#
# The man page is written in scdoc and rendered at build time. The package is
# made by CPack's DEB generator; the man page and changelog go into it
# compressed, as Debian's policy asks, while a plain install keeps the page
# as tidewharf.1.

option(TIDEWHARF_INSTALL_STANDIN "Also install the local stand-in of the service, as tidewharf-standin" OFF)
set(TIDEWHARF_DEB_MAINTAINER "TideWharf maintainers <maintainers@tidewharf.invalid>"
  CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(TW_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(TW_MAN_PAGE ${CMAKE_BINARY_DIR}/packaging/tidewharf.1)

find_program(SCDOC_EXECUTABLE scdoc)
if(NOT SCDOC_EXECUTABLE)
  message(FATAL_ERROR "scdoc is needed to build the man page (scripts/install-deps.sh installs it)")
endif()
add_custom_command(OUTPUT ${TW_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC_EXECUTABLE} -DVERSION=${PROJECT_VERSION}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DINPUT=${TW_PACKAGING_DIR}/tidewharf.1.scd -DOUTPUT=${TW_MAN_PAGE}
          -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
  DEPENDS ${TW_PACKAGING_DIR}/tidewharf.1.scd ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
  COMMENT "Rendering the man page")
add_custom_target(tw_man_page ALL DEPENDS ${TW_MAN_PAGE})

# Paths are relative to the prefix, so that `cmake --install --prefix`
# and the package (prefix /usr) agree.
install(TARGETS tidewharf RUNTIME DESTINATION bin)
if(TIDEWHARF_INSTALL_STANDIN)
  if(NOT TARGET tidewharf-standin)
    message(FATAL_ERROR "TIDEWHARF_INSTALL_STANDIN needs TIDEWHARF_STANDIN=ON")
  endif()
  install(TARGETS tidewharf-standin RUNTIME DESTINATION bin)
endif()
install(FILES ${TW_MAN_PAGE} DESTINATION share/man/man1)
install(FILES ${TW_PACKAGING_DIR}/completions/tidewharf.bash
  DESTINATION share/bash-completion/completions RENAME tidewharf)
install(FILES ${TW_PACKAGING_DIR}/completions/_tidewharf DESTINATION share/zsh/vendor-completions)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${TW_PACKAGING_DIR}/copyright DESTINATION share/doc/tidewharf)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidewharf)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TIDEWHARF_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TIDEWHARF_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client and MCP server for the TideWharf research service")
file(READ ${TW_PACKAGING_DIR}/description CPACK_PACKAGE_DESCRIPTION)
# libcurl is loaded with dlopen on first use, which dpkg-shlibdeps cannot
# see; it finds the rest. Its lower bound is the oldest version the program
# accepts at run time (platform/curl_api.hpp). The secret store is reached
# over D-Bus without a library (platform/dbus.hpp).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without bash-completion the completion file above is never loaded.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring | keepassxc, xdg-utils")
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
# Compresses the man page and adds the changelog in the staging tree.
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
  add_test(NAME package.deb_lintian COMMAND ${TW_PACKAGE_TESTS}/package_test.sh lintian ${TW_DEB_DIR})
  # Both install from this build tree, writing its install manifest.
  set_tests_properties(package.install_layout package.deb_build PROPERTIES RESOURCE_LOCK tw_build_install)
  set_tests_properties(package.deb_build PROPERTIES FIXTURES_SETUP tw_deb)
  set_tests_properties(package.deb_fields package.deb_contents package.deb_lintian PROPERTIES FIXTURES_REQUIRED tw_deb)
endif()
