# Every program of the project carries the utility library and exports exactly
# its five platform-facing functions, as the device's platform library expects
# of every executable it is loaded into. util/exports.list names them, once:
# the linker exports what it lists, takes those functions out of the static
# utility library whether the program calls them or not, and the tests check
# the programs against it.
set(BUSPROBE_EXPORTS ${CMAKE_SOURCE_DIR}/util/exports.list)
file(READ ${BUSPROBE_EXPORTS} exports_text)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" exports_text "${exports_text}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t]*;" exports_entries "${exports_text}")
set(BUSPROBE_EXPORT_SYMBOLS)
foreach(entry ${exports_entries})
  string(REGEX REPLACE "[ \t]*;$" "" entry "${entry}")
  list(APPEND BUSPROBE_EXPORT_SYMBOLS ${entry})
endforeach()
list(LENGTH BUSPROBE_EXPORT_SYMBOLS exports_count)
if(NOT exports_count EQUAL 5)
  message(FATAL_ERROR "util/exports.list: expected the five exported functions, read ${BUSPROBE_EXPORT_SYMBOLS}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BUSPROBE_EXPORTS})

# A program that carries the utility library and exports its five functions;
# the platform library it prints through is linked by busprobe_program, or
# by the caller.
function(busprobe_exports target)
  target_compile_options(${target} PRIVATE ${BUSPROBE_WARNINGS})
  target_link_libraries(${target} PRIVATE zqutil)
  foreach(symbol ${BUSPROBE_EXPORT_SYMBOLS})
    target_link_options(${target} PRIVATE "LINKER:--undefined=${symbol}")
  endforeach()
  target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${BUSPROBE_EXPORTS}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${BUSPROBE_EXPORTS})
endfunction()

# A program on the module platform.
function(busprobe_program target)
  busprobe_exports(${target})
  target_link_libraries(${target} PRIVATE zqbase)
endfunction()

# The programs start many times a second in scripts: each loads only libc and
# the platform library. The little of the C++ runtime they use (type records,
# operator delete) is linked in, and kept out of the library's exports.
# Sanitizer builds keep the shared runtime the sanitizers expect.
function(busprobe_lean_link target)
  target_compile_options(${target} PRIVATE -fno-exceptions)
  if(BUSPROBE_SANITIZE)
    return() # the sanitizers bring their own runtime and allocation functions
  endif()
  # The runtime's symbols stay out of the dynamic table; the utility library's
  # five exports, also from an archive, stay in.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                      "LINKER:--exclude-libs,libstdc++.a:libsupc++.a:libgcc.a:libgcc_eh.a"
                      "LINKER:--as-needed")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/util/new_delete.cpp)
  else()
    # The library's calls to its own functions (its vtables among them) bind
    # at link time instead of by name lookups at every start.
    target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions")
  endif()
endfunction()

# The project's version (project() in the root CMakeLists.txt), as the
# string BUSPROBE_VERSION in the target's code.
function(busprobe_version target)
  target_compile_definitions(${target} PRIVATE BUSPROBE_VERSION="${PROJECT_VERSION}")
endfunction()
