# Compiles the Windows version resource with the MinGW resource compiler and checks that the
# Cyrillic description came through as UTF-16 (a wrong code page would garble it silently).
execute_process(
  COMMAND ${WINDRES} -c 65001 -I ${GENERATED_DIR} -I ${RESOURCE_DIR} ${RESOURCE_DIR}/quillpost.rc -o ${OUTPUT}
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "windres failed: ${errors}")
endif()
file(READ ${OUTPUT} content HEX)
# "Quillpost — индивидуальная рассылка" in UTF-16LE.
set(description "5100750069006c006c0070006f007300740020001420200038043d0434043804320438043404430430043b044c043d0430044f04200040043004410441044b043b043a043004")
string(FIND "${content}" "${description}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the file description is missing or garbled in the compiled resource")
endif()
string(FIND "${content}" "300034003000390030003400420030" table) # "040904B0"
if(table EQUAL -1)
  message(FATAL_ERROR "the string table 040904B0 is missing")
endif()
