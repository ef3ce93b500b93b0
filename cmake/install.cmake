# What `cmake --install` puts in the prefix: busprobe in bin/ and, when the
# platform library is built here, libzqbase in lib/, where busprobe looks for
# it; with BUSPROBE_INSTALL_BUS (always in a platform-only build) also the
# rest of the host bus (cmake/install_bus.cmake): busrouter and buslisten,
# the headers and the files to build a module on the library with, the
# router's systemd units. A library given from outside stays where it is.
#
# Components, one per Debian package (cmake/package.cmake): busprobe, bus
# (the package busprobe-bus), which always holds the whole host bus, and,
# where busbridge is built, bridge (busprobe-bridge, with busfleet:
# cmake/install_bridge.cmake).
#
# The device build installs its programs stripped (BUSPROBE_INSTALL_STRIP,
# on when cross compiling), whichever components are installed (a whole
# install, or `--component bus` alone); `cmake --install --strip` strips any
# build.
include(GNUInstallDirs)

option(BUSPROBE_INSTALL_BUS "Install busrouter, buslisten and libzqbase along with busprobe" OFF)
if(CMAKE_CROSSCOMPILING)
  set(strip_default ON)
else()
  set(strip_default OFF)
endif()
option(BUSPROBE_INSTALL_STRIP "Strip the installed programs and library" ${strip_default})

if(BUSPROBE_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP ON)" ALL_COMPONENTS)
endif()

if(NOT BUSPROBE_ONLY_PLATFORM)
  install(TARGETS busprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT busprobe)
endif()

if(NOT BUSPROBE_PLATFORM_LIBRARY)
  # In lib/, beside bin/, where the programs look for it ($ORIGIN/../lib).
  install(TARGETS zqbase EXPORT zqbase
          LIBRARY DESTINATION lib COMPONENT bus NAMELINK_COMPONENT bus
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zqbase)
  include(cmake/install_bus.cmake)
  if(TARGET busbridge)
    include(cmake/install_bridge.cmake)
  endif()
endif()
