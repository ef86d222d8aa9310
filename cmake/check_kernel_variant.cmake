# Run after a kernel variant library is built (cmake -DNM=... -DLIB=...
# -DSPACE=... -P): fails when the library defines code or data outside its
# own namespace, which the linker could then share with code built for
# another processor. The runtime's address constants (.refptr.* on
# Windows, DW.ref.* on Linux: the exception personality's address) are
# alike in every variant.
execute_process(COMMAND ${NM} -g --defined-only ${LIB} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(foreign)
foreach(line IN LISTS symbols)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    set(sym "${CMAKE_MATCH_1}")
    string(LENGTH "${SPACE}" space_length)
    if(NOT sym MATCHES "^(\\.refptr|DW\\.ref)\\." AND NOT sym MATCHES "${space_length}${SPACE}")
      list(APPEND foreign "${sym}")
    endif()
  endif()
endforeach()
if(foreign)
  list(JOIN foreign "\n  " foreign)
  message(FATAL_ERROR "${LIB} defines symbols outside ${SPACE}:\n  ${foreign}")
endif()
