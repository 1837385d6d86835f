# Compiles every Windows-only source file (src/**/*_win.cpp) with the MinGW cross compiler, so
# that no Windows code goes uncompiled on the Linux build machines. The files use no Qt, which
# the cross tools lack; the glob runs at test time, so a new file is covered without a change here.
# Variables: COMPILER, SOURCE_DIR, OUTPUT_DIR, DEFINITIONS (a ;-list).
file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*_win.cpp)
if(NOT sources)
  message(FATAL_ERROR "no *_win.cpp file under ${SOURCE_DIR}/src")
endif()
set(flags -std=c++20 -Wall -Wextra -Wpedantic -Werror)
foreach(definition ${DEFINITIONS})
  list(APPEND flags -D${definition})
endforeach()
file(MAKE_DIRECTORY ${OUTPUT_DIR})
set(failed)
foreach(source ${sources})
  file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
  string(REPLACE "/" "_" object ${name})
  execute_process(COMMAND ${COMPILER} ${flags} -I${SOURCE_DIR}/src -c ${source} -o ${OUTPUT_DIR}/${object}.o
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(STATUS "compiled ${name}")
  else()
    message("${name} does not compile for Windows:\n${output}")
    list(APPEND failed ${name})
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "failed: ${failed}")
endif()
