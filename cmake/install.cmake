# What `cmake --install` puts in the prefix: busprobe in bin/; with
# BUSPROBE_INSTALL_BUS (always in a platform-only build) also the host bus:
# busrouter and buslisten in bin/, libzqbase in lib/.
#
# The device build installs its programs stripped (BUSPROBE_INSTALL_STRIP,
# on when cross compiling); `cmake --install --strip` strips any build.
include(GNUInstallDirs)

option(BUSPROBE_INSTALL_BUS "Install busrouter, buslisten and libzqbase along with busprobe" OFF)
if(CMAKE_CROSSCOMPILING)
  set(strip_default ON)
else()
  set(strip_default OFF)
endif()
option(BUSPROBE_INSTALL_STRIP "Strip the installed programs and library" ${strip_default})

if(BUSPROBE_INSTALL_STRIP)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP ON)")
endif()

if(NOT BUSPROBE_ONLY_PLATFORM)
  install(TARGETS busprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if((BUSPROBE_INSTALL_BUS OR BUSPROBE_ONLY_PLATFORM) AND NOT BUSPROBE_PLATFORM_LIBRARY)
  # In lib/, beside bin/, where the programs look for it ($ORIGIN/../lib).
  install(TARGETS busrouter buslisten zqbase
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION lib)
endif()
