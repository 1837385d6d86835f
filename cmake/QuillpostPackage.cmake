# `cpack` in a build folder makes a Debian package of what `cmake --install` puts under /usr: the program,
# its resources, the desktop entry and the icons (Debian's triggers refresh the menu and the icon cache).
# The shared libraries the program links are found by dpkg-shlibdeps; what it loads at run time without
# linking (the Qt platform plugins, Qt's Russian texts, the Secret Service client, the root certificates,
# a font) is the RUN_PACKAGES list of scripts/deps.sh, the one list of the packages it needs.
set(QUILLPOST_PACKAGE_MAINTAINER "${QUILLPOST_RIGHTS_HOLDER} <packages@quillpost.example>"
    CACHE STRING "Maintainer field of the Debian package")

file(READ ${PROJECT_SOURCE_DIR}/scripts/deps.sh deps_script)
if(NOT deps_script MATCHES "RUN_PACKAGES=\\(([^)]*)\\)")
  message(FATAL_ERROR "scripts/deps.sh has no RUN_PACKAGES list")
endif()
string(STRIP "${CMAKE_MATCH_1}" run_packages)
string(REGEX REPLACE "[ \t\r\n]+" ", " run_packages "${run_packages}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillpost)
set(CPACK_PACKAGE_VENDOR "${QUILLPOST_RIGHTS_HOLDER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "individual e-mail campaigns through your own mailbox")
# One string: separate strings would be a CMake list, joined by semicolons.
set(CPACK_PACKAGE_DESCRIPTION "Quillpost sends one personal letter to each recipient of a list through the \
user's own SMTP account: placeholders from a TXT, CSV or XLSX list, personal attachments, a check of every \
letter before sending, pauses between letters, and a campaign that survives the end of the program. \
The interface is in Russian.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLPOST_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUILLPOST_PRODUCT_SITE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${run_packages}")
# Passwords live in the Secret Service; a desktop without its own provider gets GNOME's.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnome-keyring)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
