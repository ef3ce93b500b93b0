# The bridge to an MQTT broker, where busbridge is built: the program (and
# busfleet, which asks many bridges at once), a
# systemd user unit that runs it beside the router's, and its configuration
# file, an example with nothing active. Installed with the host bus
# (BUSPROBE_INSTALL_BUS, or a platform-only build) and always by
# `cmake --install BUILD --component bridge`, which the package
# busprobe-bridge installs.
#
# The configuration is in /etc for the prefix /usr (the package's), else in
# PREFIX/etc, decided when it is installed: a package's prefix is not the
# build's. The unit names it.
if(BUSPROBE_INSTALL_BUS OR BUSPROBE_ONLY_PLATFORM)
  set(only_bridge "")
else()
  set(only_bridge EXCLUDE_FROM_ALL)
endif()

install(TARGETS busbridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT bridge ${only_bridge})
# One request to many devices' bridges, from a desk: with the bridge, which
# it speaks to.
if(TARGET busfleet)
  install(TARGETS busfleet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT bridge ${only_bridge})
endif()

set(bridge_unit ${CMAKE_BINARY_DIR}/configured/busbridge.service)
install(CODE "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
                set(sysconfdir /etc)
              else()
                set(sysconfdir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}\")
              endif()
              set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
              configure_file(\"${CMAKE_SOURCE_DIR}/packaging/busbridge.service.in\"
                             \"${bridge_unit}\" @ONLY)
              file(INSTALL DESTINATION \"\${sysconfdir}/busprobe\" TYPE FILE
                   FILES \"${CMAKE_SOURCE_DIR}/packaging/busbridge.conf\")"
        COMPONENT bridge ${only_bridge})
install(FILES ${bridge_unit} DESTINATION lib/systemd/user COMPONENT bridge ${only_bridge})
