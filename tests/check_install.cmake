# Installs the built project into a fresh prefix and runs it from there:
# - the resource probe, copied beside the installed program, must find the icon and the legal
#   documents through resource_path;
# - the installed program itself must start with an empty data folder and wait in the first-run
#   dialog (it is still running when the time-out ends it, and it has created its database).
# Variables: BUILD_DIR, PREFIX, PROBE, WINDOWS (true for the flat Windows layout).
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${output}")
endif()

if(WINDOWS)
  set(program_dir ${PREFIX})
  set(resources ${PREFIX}/resources)
  set(program ${PREFIX}/Quillpost.exe)
else()
  set(program_dir ${PREFIX}/bin)
  set(resources ${PREFIX}/share/quillpost/resources)
  set(program ${PREFIX}/bin/quillpost)
  foreach(file share/applications/quillpost.desktop share/icons/hicolor/48x48/apps/quillpost.png
               share/icons/hicolor/256x256/apps/quillpost.png share/icons/hicolor/scalable/apps/quillpost.svg)
    if(NOT EXISTS ${PREFIX}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
endif()
foreach(file quillpost.ico legal/eula.txt legal/privacy.txt legal/acceptable_use.txt legal/THIRD_PARTY_NOTICES.md)
  if(NOT EXISTS ${resources}/${file})
    message(FATAL_ERROR "not installed: ${resources}/${file}")
  endif()
endforeach()
# Build inputs that have no business in an installed tree.
file(GLOB_RECURSE strays ${resources}/*.rc ${resources}/*.desktop)
if(strays)
  message(FATAL_ERROR "installed by mistake: ${strays}")
endif()

get_filename_component(probe_name ${PROBE} NAME)
file(COPY ${PROBE} DESTINATION ${program_dir})
execute_process(COMMAND ${program_dir}/${probe_name} ${resources}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed layout does not serve the resources (${result}):\n${output}")
endif()

set(data ${PREFIX}/data)
file(MAKE_DIRECTORY ${data})
set(ENV{LOCALAPPDATA} ${data})
execute_process(COMMAND ${program} TIMEOUT 5 RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result MATCHES "timeout")
  message(FATAL_ERROR "the installed program ended on its own (${result}) instead of waiting for the user:\n${output}")
endif()
if(NOT EXISTS ${data}/Quillpost/quillpost.sqlite3)
  message(FATAL_ERROR "the installed program did not open its database")
endif()
