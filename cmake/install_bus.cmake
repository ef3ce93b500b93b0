# The host bus beyond its library, for a workstation: busrouter and
# buslisten, what a module of one's own is built with (the headers, a
# pkg-config file and a CMake package, both named zqbase, and an example
# module to start from), and systemd user units that start the router when a
# module first connects. Installed with
# BUSPROBE_INSTALL_BUS or in a platform-only build; always in the package
# busprobe-bus, which installs the component bus alone.
if(BUSPROBE_INSTALL_BUS OR BUSPROBE_ONLY_PLATFORM)
  set(only_bus "")
else()
  set(only_bus EXCLUDE_FROM_ALL)
endif()
set(bus_headers_dir ${CMAKE_INSTALL_INCLUDEDIR}/zqbase)

install(TARGETS busrouter buslisten RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT bus ${only_bus})

install(FILES
          ${CMAKE_SOURCE_DIR}/platform/console.h
          ${CMAKE_SOURCE_DIR}/platform/rpc_log.h
          ${CMAKE_SOURCE_DIR}/platform/rpc_names.h
          ${CMAKE_SOURCE_DIR}/platform/zq_event.h
          ${CMAKE_SOURCE_DIR}/platform/zq_module.h
          ${CMAKE_SOURCE_DIR}/platform/host/library/include/bus_host.h
        DESTINATION ${bus_headers_dir} COMPONENT bus ${only_bus})

# find_package(zqbase) gives the target zqbase::zqbase, found relative to
# the package's own directory wherever the prefix lies.
include(CMakePackageConfigHelpers)
set(config_dir lib/cmake/zqbase)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zqbaseConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(EXPORT zqbase NAMESPACE zqbase:: FILE zqbaseConfig.cmake DESTINATION ${config_dir}
        COMPONENT bus ${only_bus})
install(FILES ${CMAKE_BINARY_DIR}/zqbaseConfigVersion.cmake DESTINATION ${config_dir}
        COMPONENT bus ${only_bus})

# Files that name the prefix, written when they are installed: a package's
# prefix (/usr) is not the build's.
function(busprobe_install_configured template destination)
  get_filename_component(name ${template} NAME_WLE)
  set(out ${CMAKE_BINARY_DIR}/configured/${name})
  install(CODE "set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
                set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
                set(headers ${bus_headers_dir})
                set(version ${PROJECT_VERSION})
                configure_file(\"${template}\" \"${out}\" @ONLY)"
          COMPONENT bus ${only_bus})
  install(FILES ${out} DESTINATION ${destination} COMPONENT bus ${only_bus})
endfunction()

busprobe_install_configured(${CMAKE_SOURCE_DIR}/packaging/zqbase.pc.in lib/pkgconfig)
busprobe_install_configured(${CMAKE_SOURCE_DIR}/packaging/busrouter.service.in lib/systemd/user)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/busrouter.socket DESTINATION lib/systemd/user
        COMPONENT bus ${only_bus})

# The example module, as its author builds it: in the package's examples
# directory, as Debian keeps examples (share/doc/PACKAGE/examples).
install(FILES ${CMAKE_SOURCE_DIR}/examples/echo_module/CMakeLists.txt
              ${CMAKE_SOURCE_DIR}/examples/echo_module/echo_module.cpp
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/busprobe-bus/examples/echo_module
        COMPONENT bus ${only_bus})
