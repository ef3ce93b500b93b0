# Which module platform library the programs link.
#
# By default the host implementation in platform/host is built and linked.
#
# BUSPROBE_PLATFORM_LIBRARY=/path/libzqbase.so links a platform library given
# from outside instead (the device's, in real use); the programs are compiled
# against the platform's declarations in platform/ as always. Nothing of
# platform/host is built then; the tests, which start a router and
# listeners, take them from BUSPROBE_PLATFORM_PROGRAMS (the bin directory of
# a platform build or install).
#
# BUSPROBE_ONLY_PLATFORM=ON builds the host platform alone: the library,
# busrouter and buslisten, no tool and no tests.
option(BUSPROBE_ONLY_PLATFORM "Build only the host platform: libzqbase, busrouter, buslisten" OFF)
set(BUSPROBE_PLATFORM_LIBRARY "" CACHE FILEPATH
    "Platform library to link instead of building the host one")
set(BUSPROBE_PLATFORM_PROGRAMS "" CACHE PATH
    "Directory with the busrouter and buslisten that go with BUSPROBE_PLATFORM_LIBRARY (for the tests)")

if(BUSPROBE_PLATFORM_LIBRARY AND BUSPROBE_ONLY_PLATFORM)
  message(FATAL_ERROR "BUSPROBE_ONLY_PLATFORM builds the platform; it takes no BUSPROBE_PLATFORM_LIBRARY")
endif()

# Defines the target zqbase for the library given from outside, and the bus
# programs the tests start.
function(busprobe_import_platform)
  if(NOT EXISTS ${BUSPROBE_PLATFORM_LIBRARY})
    message(FATAL_ERROR "BUSPROBE_PLATFORM_LIBRARY: no such file ${BUSPROBE_PLATFORM_LIBRARY}")
  endif()
  add_library(zqbase SHARED IMPORTED GLOBAL)
  set_target_properties(zqbase PROPERTIES
    IMPORTED_LOCATION ${BUSPROBE_PLATFORM_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/platform)
  # The programs ask for the library by its soname; one without is asked
  # for by its file name (linked as -lzqbase), never by this machine's path.
  execute_process(COMMAND ${CMAKE_READELF} -d ${BUSPROBE_PLATFORM_LIBRARY}
                  OUTPUT_VARIABLE dynamic ERROR_QUIET)
  string(REGEX MATCH "Library soname: \\[([^]\n]*)\\]" soname "${dynamic}")
  set(soname "${CMAKE_MATCH_1}")
  if(NOT soname)
    get_filename_component(soname ${BUSPROBE_PLATFORM_LIBRARY} NAME)
    set_target_properties(zqbase PROPERTIES IMPORTED_NO_SONAME ON)
  endif()
  # The build tree's programs find it as installed ones find the board's,
  # through $ORIGIN/../lib, here a link to it: no program's search path
  # names a directory of this machine, in the build tree or installed.
  file(MAKE_DIRECTORY ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  file(CREATE_LINK ${BUSPROBE_PLATFORM_LIBRARY} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/${soname} SYMBOLIC)
  # The tests speak the host bus's frames themselves, and use the host's
  # additions to the interface.
  add_library(zqbase_host INTERFACE)
  target_include_directories(zqbase_host INTERFACE ${CMAKE_SOURCE_DIR}/platform/host/wire
                             ${CMAKE_SOURCE_DIR}/platform/host/library/include)

  if(NOT BUSPROBE_TESTS)
    return()
  endif()
  if(NOT BUSPROBE_PLATFORM_PROGRAMS)
    message(FATAL_ERROR "The tests run the platform's busrouter and buslisten: set "
                        "BUSPROBE_PLATFORM_PROGRAMS to their directory, or BUSPROBE_TESTS=OFF")
  endif()
  # The tests find every program in the build's bin directory.
  file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  foreach(program busrouter buslisten)
    set(path ${BUSPROBE_PLATFORM_PROGRAMS}/${program})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "BUSPROBE_PLATFORM_PROGRAMS: no ${program} in ${BUSPROBE_PLATFORM_PROGRAMS}")
    endif()
    add_executable(${program} IMPORTED GLOBAL)
    set_target_properties(${program} PROPERTIES IMPORTED_LOCATION ${path})
    file(CREATE_LINK ${path} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${program} SYMBOLIC)
  endforeach()
endfunction()
