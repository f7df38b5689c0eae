# Third-party dependencies: Debian packages, plus V8 10.2 extracted from libnode108.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
# The dev dashboard draws through the wide-character ncurses.
set(CURSES_NEED_NCURSES TRUE)
set(CURSES_NEED_WIDE TRUE)
find_package(Curses REQUIRED)
find_package(pugixml REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

# V8: never the machine's /usr/include/node (another V8); only the extracted copy.
set(BRISENDAL_LIBNODE_DIR "${CMAKE_SOURCE_DIR}/build/third_party/libnode" CACHE PATH
    "Folder where scripts/setup extracted libnode108 and libnode-dev")
set(_v8_include "${BRISENDAL_LIBNODE_DIR}/usr/include/node")
set(_v8_lib "${BRISENDAL_LIBNODE_DIR}/usr/lib/x86_64-linux-gnu/libnode.so.108")
if(NOT EXISTS "${_v8_include}/v8-version.h" OR NOT EXISTS "${_v8_lib}")
  message(FATAL_ERROR "V8 not found under ${BRISENDAL_LIBNODE_DIR}: run scripts/setup first")
endif()
file(STRINGS "${_v8_include}/v8-version.h" _v8_major REGEX "^#define V8_MAJOR_VERSION ")
string(REGEX REPLACE ".*V8_MAJOR_VERSION ([0-9]+).*" "\\1" _v8_major "${_v8_major}")
if(NOT _v8_major STREQUAL "10")
  message(FATAL_ERROR "V8 headers in ${_v8_include} are V8 ${_v8_major}, not 10")
endif()
add_library(v8 SHARED IMPORTED GLOBAL)
set_target_properties(v8 PROPERTIES
  IMPORTED_LOCATION "${_v8_lib}"
  IMPORTED_NO_SONAME OFF
  INTERFACE_INCLUDE_DIRECTORIES "${_v8_include}"
  INTERFACE_COMPILE_DEFINITIONS "V8_PROMISE_INTERNAL_FIELD_COUNT=1;BRISENDAL_V8_MAJOR=10")
get_filename_component(_v8_libdir "${_v8_lib}" DIRECTORY)
set(CMAKE_BUILD_RPATH "${_v8_libdir}")
set(CMAKE_INSTALL_RPATH "${_v8_libdir}")
