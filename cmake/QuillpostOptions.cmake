# Every target of the project links this one; build settings live here and nowhere else.
add_library(quillpost_options INTERFACE)
target_compile_features(quillpost_options INTERFACE cxx_std_20)
target_compile_definitions(quillpost_options INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_CONTEXTLESS_CONNECT
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_USE_QSTRINGBUILDER
  QT_NO_KEYWORDS)
if(MSVC)
  target_compile_options(quillpost_options INTERFACE /W4 /utf-8 /permissive-)
else()
  target_compile_options(quillpost_options INTERFACE -Wall -Wextra -Wpedantic)
endif()
target_include_directories(quillpost_options INTERFACE
  ${CMAKE_SOURCE_DIR}/src
  ${CMAKE_BINARY_DIR}/generated)
