find_package(Qt6 6.2 REQUIRED COMPONENTS Core Gui Network Widgets Test)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Qt6Keychain REQUIRED)
find_package(PkgConfig REQUIRED)
# libzip's own CMake package is broken on Debian 12, and GMime and libxlsxwriter ship none.
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
find_package(ICU REQUIRED COMPONENTS uc)
# The large parts of a workbook (sheet, shared strings) are parsed with Expat.
find_package(EXPAT REQUIRED)
