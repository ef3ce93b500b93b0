# The manual pages and the shell completions, installed with the programs
# they describe: busprobe's with busprobe; busrouter's and buslisten's, and
# the library's zqbase(3), where cmake/install.cmake installs the host bus,
# and always by `cmake --install BUILD --component bus`; busbridge's and
# busfleet's likewise with the bridge (cmake/install_bridge.cmake), where they
# are built.
#
#   share/man/man1/busprobe.1.gz, buslisten.1.gz, busbridge.1.gz and busfleet.1.gz,
#   share/man/man8/busrouter.8.gz, share/man/man3/zqbase.3.gz
#   share/bash-completion/completions/PROGRAM, where bash-completion looks
#   share/zsh/vendor-completions/_PROGRAM, on zsh's fpath in Debian

# busprobe_install_docs(PROGRAM SECTION COMPONENT [EXCLUDE_FROM_ALL])
function(busprobe_install_docs program section component)
  install(FILES ${BUSPROBE_MAN_DIR}/${program}.${section}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component} ${ARGN})
  if(program IN_LIST BUSPROBE_COMPLETED_PROGRAMS)
    install(FILES ${BUSPROBE_COMPLETION_DIR}/bash/${program}
            DESTINATION share/bash-completion/completions COMPONENT ${component} ${ARGN})
    install(FILES ${BUSPROBE_COMPLETION_DIR}/zsh/_${program}
            DESTINATION share/zsh/vendor-completions COMPONENT ${component} ${ARGN})
  endif()
endfunction()

if(NOT BUSPROBE_ONLY_PLATFORM)
  busprobe_install_docs(busprobe 1 busprobe)
endif()
if(NOT BUSPROBE_PLATFORM_LIBRARY)
  if(BUSPROBE_INSTALL_BUS OR BUSPROBE_ONLY_PLATFORM)
    set(only_bus "")
  else()
    set(only_bus EXCLUDE_FROM_ALL)
  endif()
  busprobe_install_docs(buslisten 1 bus ${only_bus})
  busprobe_install_docs(busrouter 8 bus ${only_bus})
  busprobe_install_docs(zqbase 3 bus ${only_bus})
  if(TARGET busbridge)
    busprobe_install_docs(busbridge 1 bridge ${only_bus})
    busprobe_install_docs(busfleet 1 bridge ${only_bus})
  endif()
endif()
