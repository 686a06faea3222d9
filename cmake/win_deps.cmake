# The libraries of the Windows build, from the prefix scripts/win-deps.sh
# fills, as imported targets under the names the Linux build's find_package
# and pkg_check_modules give them: the modules link the same targets on both.
#
#   VELK_WIN_DEPS_PREFIX   the prefix scripts/win-deps.sh built
#                          (default: win-deps in the build tree)
#
# Everything is static; the targets carry the Windows system libraries each
# library calls. A program that must import only the system's DLLs still
# links with -static (winpthread, libstdc++, libgcc).

set(VELK_WIN_DEPS_PREFIX "${CMAKE_BINARY_DIR}/win-deps" CACHE PATH "Prefix built by scripts/win-deps.sh")
get_filename_component(_velk_deps "${VELK_WIN_DEPS_PREFIX}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
if(NOT EXISTS "${_velk_deps}/.win-deps-stamp")
  message(FATAL_ERROR "${_velk_deps} is not a finished prefix: run scripts/win-deps.sh ${_velk_deps} "
                      "(or configure with -DVELK_WIN_DEPS_PREFIX=PREFIX)")
endif()
set(_velk_deps_include "${_velk_deps}/include")

find_package(Threads REQUIRED)

# _velk_static(TARGET LIBRARY_FILE [DEFINITIONS defs...] [LINKS libs...])
function(_velk_static target file)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS;LINKS" ${ARGN})
  if(NOT EXISTS "${_velk_deps}/lib/${file}")
    message(FATAL_ERROR "${_velk_deps}/lib/${file} is missing: rebuild the prefix with scripts/win-deps.sh")
  endif()
  add_library(${target} STATIC IMPORTED)
  set_target_properties(
    ${target}
    PROPERTIES IMPORTED_LOCATION "${_velk_deps}/lib/${file}"
               INTERFACE_INCLUDE_DIRECTORIES "${_velk_deps_include}"
               INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINITIONS}"
               INTERFACE_LINK_LIBRARIES "${ARG_LINKS}")
endfunction()

# _velk_headers(TARGET [DEFINITIONS defs...] [LINKS libs...])
function(_velk_headers target)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS;LINKS" ${ARGN})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(
    ${target}
    PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_velk_deps_include}"
               INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINITIONS}"
               INTERFACE_LINK_LIBRARIES "${ARG_LINKS}")
endfunction()

_velk_static(ZLIB::ZLIB libz.a)
# Windows 10 and later: the API level Asio and the platform layer build for.
_velk_headers(Boost::headers DEFINITIONS _WIN32_WINNT=0x0A00 LINKS ws2_32 mswsock)
_velk_static(OpenSSL::Crypto libcrypto.a LINKS ws2_32 crypt32 bcrypt advapi32 user32)
_velk_static(
  CURL::libcurl
  libcurl.a
  DEFINITIONS
  CURL_STATICLIB
  LINKS
  ZLIB::ZLIB
  ws2_32
  crypt32
  bcrypt
  secur32
  advapi32)
_velk_static(leveldb::leveldb libleveldb.a LINKS Threads::Threads)
_velk_static(PkgConfig::SQLITE3 libsqlite3.a)
_velk_static(PkgConfig::YAMLCPP libyaml-cpp.a)
_velk_headers(nlohmann_json::nlohmann_json)
_velk_headers(fmt::fmt DEFINITIONS FMT_HEADER_ONLY=1)
_velk_headers(PkgConfig::TOMLPP DEFINITIONS TOML_HEADER_ONLY=1)
_velk_headers(CLI11::CLI11)
