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
