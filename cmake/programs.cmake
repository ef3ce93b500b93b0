# Every program of the project carries the utility library and exports exactly
# its five platform-facing functions, as the device's platform library expects
# of every executable it is loaded into.
set(BUSPROBE_EXPORTS ${CMAKE_SOURCE_DIR}/util/exports.list)

function(busprobe_program target)
  target_compile_options(${target} PRIVATE ${BUSPROBE_WARNINGS})
  target_link_libraries(${target} PRIVATE zqutil zqbase)
  target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${BUSPROBE_EXPORTS}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${BUSPROBE_EXPORTS})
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
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                      "LINKER:--exclude-libs,ALL" "LINKER:--as-needed")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/util/new_delete.cpp)
  else()
    # The library's calls to its own functions (its vtables among them) bind
    # at link time instead of by name lookups at every start.
    target_link_options(${target} PRIVATE "LINKER:-Bsymbolic-functions")
  endif()
endfunction()
