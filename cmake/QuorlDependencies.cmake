# Finds the system libraries every layer uses. All come from Debian packages
# that scripts/setup installs.
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(LIBB2 REQUIRED IMPORTED_TARGET libb2)
