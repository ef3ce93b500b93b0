# Debian packages, made by `cpack` in a build tree (CPack's DEB generator),
# one per install component:
#   busprobe      the probe. Built for the device, the probe alone: the
#                 board has its own platform library. On a workstation it
#                 needs busprobe-bus for the library.
#   busprobe-bus  the host bus (cmake/install_bus.cmake); only from a host
#                 build of the platform.
#   busprobe-bridge  the bridge to an MQTT broker, its user unit and its
#                 configuration (cmake/install_bridge.cmake); where busbridge
#                 is built beside busprobe-bus, on which it depends.
# Each carries the project's version, the MIT licence as its copyright file
# and packaging/changelog.
set(BUSPROBE_DEB_MAINTAINER "the busprobe authors <busprobe@example.org>" CACHE STRING
    "The packages' Maintainer field")
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(arch_default armhf)
else()
  set(arch_default "") # the build machine's, as dpkg says
endif()
set(BUSPROBE_DEB_ARCHITECTURE "${arch_default}" CACHE STRING
    "Debian architecture of the packages (empty: the build machine's)")

set(deb_components)
if(NOT BUSPROBE_ONLY_PLATFORM)
  list(APPEND deb_components busprobe)
endif()
set(libc_depends "libc6 (>= ${BUSPROBE_GLIBC_FLOOR})")
set(CPACK_DEBIAN_BUSPROBE_PACKAGE_DEPENDS "${libc_depends}")
set(CPACK_DEBIAN_BUS_PACKAGE_DEPENDS "${libc_depends}")
if(NOT BUSPROBE_PLATFORM_LIBRARY AND NOT CMAKE_CROSSCOMPILING)
  list(APPEND deb_components bus)
  if(NOT BUSPROBE_ONLY_PLATFORM)
    string(APPEND CPACK_DEBIAN_BUSPROBE_PACKAGE_DEPENDS ", busprobe-bus (= ${PROJECT_VERSION})")
  endif()
  if(TARGET busbridge)
    list(APPEND deb_components bridge)
    # libssl and the C and C++ libraries as dpkg-shlibdeps finds them;
    # libzqbase, which no installed package provides, through busprobe-bus.
    set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS "busprobe-bus (= ${PROJECT_VERSION})")
    set(CPACK_DEBIAN_BRIDGE_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
    # The example configuration is the administrator's once installed.
    set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)
  endif()
endif()

# The changelog's latest entry is this version.
set(changelog ${CMAKE_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${changelog} changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^busprobe \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry is not ${PROJECT_VERSION}: ${changelog_top}")
endif()
set(doc_dir ${CMAKE_BINARY_DIR}/deb-doc)
file(MAKE_DIRECTORY ${doc_dir})
execute_process(COMMAND gzip -9nc ${changelog} OUTPUT_FILE ${doc_dir}/changelog.gz
                RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "cannot compress packaging/changelog with gzip")
endif()
# The licence as Debian's machine-readable copyright file: its text
# indented, blank lines as " .".
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^MIT License\n\n(Copyright \\(c\\) )?" "" license "${license}")
string(REGEX MATCH "^[^\n]*" notice "${license}")
string(REGEX REPLACE "^[^\n]*\n\n" "" license "${license}")
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n$" "" license "${license}")
string(REGEX REPLACE "\n" "\n " license "${license}")
file(WRITE ${doc_dir}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: busprobe\n\nFiles: *\nCopyright: ${notice}\nLicense: Expat\n ${license}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog} ${CMAKE_SOURCE_DIR}/LICENSE)

set(BUSPROBE_DEB_PACKAGES) # their names, for the tests
foreach(component ${deb_components})
  string(TOUPPER ${component} upper)
  if(component STREQUAL "bus")
    set(package busprobe-bus)
  elseif(component STREQUAL "bridge")
    set(package busprobe-bridge)
  else()
    set(package busprobe)
  endif()
  list(APPEND BUSPROBE_DEB_PACKAGES ${package})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_COMPONENT_BUSPROBE_DESCRIPTION
    "command-line probe for a router-based module bus
busprobe joins the bus as module 61 (PRBE), sends one request - a send,
a post or a broadcast with a destination, a message, a channel mask and a
payload, or a shortcut for the device UID, Wi-Fi credentials, an SD-card
update or a log level - prints what it did and leaves.")
if(CMAKE_CROSSCOMPILING)
  string(APPEND CPACK_COMPONENT_BUSPROBE_DESCRIPTION "
.
This is the device's build: the board's own platform library
(libzqbase.so) carries the bus.")
endif()
set(CPACK_COMPONENT_BUS_DESCRIPTION
    "host implementation of busprobe's module bus
The bus router busrouter, with systemd user units that start it on
$XDG_RUNTIME_DIR/zqbus.sock when a module first connects; buslisten, which
prints what a module receives; and the module platform library libzqbase
with its headers, a pkg-config file and a CMake package (both zqbase) to
build modules of one's own.")
set(CPACK_COMPONENT_BRIDGE_DESCRIPTION
    "bridge from busprobe's module bus to an MQTT 5 broker
busbridge joins the bus as a module and publishes what it receives - or,
through a monitor, all the bus carries - to an MQTT 5 broker as JSON
lines, with the bridge's status and the count of lines it dropped, and
carries out the requests an allow list permits. A systemd user unit runs
it beside the router, with the options of /etc/busprobe/busbridge.conf.")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME busprobe)
set(CPACK_PACKAGE_VENDOR "the busprobe authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BUSPROBE_DEB_MAINTAINER})
set(CPACK_COMPONENTS_ALL ${deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The system's loader cache is renewed by dpkg's ldconfig trigger.
set(CPACK_DEBIAN_BUS_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/triggers)
if(BUSPROBE_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BUSPROBE_DEB_ARCHITECTURE})
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)
