# Writes one completion script: TEMPLATE with @MODULES@ and @MESSAGES@
# replaced by the names that WORDS (vocabulary_words) prints, one a line.
#   cmake -DWORDS=PROGRAM -DTEMPLATE=FILE -DOUTPUT=FILE -P fill.cmake
foreach(kind modules messages)
  execute_process(COMMAND ${WORDS} ${kind} OUTPUT_VARIABLE words RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR words STREQUAL "")
    message(FATAL_ERROR "${WORDS} ${kind} failed (${status})")
  endif()
  string(STRIP "${words}" words)
  string(REPLACE "\n" "\n    " words "${words}")
  string(TOUPPER ${kind} placeholder)
  set(${placeholder} "${words}")
endforeach()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
