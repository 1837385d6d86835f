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
  ${PROJECT_SOURCE_DIR}/src
  ${PROJECT_BINARY_DIR}/generated)

# Windows headers: no min/max macros that break std::min and std::numeric_limits, no rarely used
# parts of windows.h (which also keeps winsock.h from clashing with winsock2.h), and the API of
# Windows 10, the oldest system that Qt 6 runs on (WSAPoll needs at least Vista). The MinGW check
# of the Windows-only sources compiles with the same list.
set(QUILLPOST_WINDOWS_DEFINITIONS NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
if(WIN32)
  target_compile_definitions(quillpost_options INTERFACE ${QUILLPOST_WINDOWS_DEFINITIONS})
endif()
