# The third-party libraries of the Windows build, as the targets the Linux build gets from
# find_package and pkg_check_modules, so that no folder's CMakeLists.txt has to know which
# platform it is built for. `scripts/install-deps --windows` builds them into a prefix outside the
# tree; TELLVANE_WINDOWS_DEPS names that prefix and defaults to the one it built last.
#
# After this file:
#   TELLVANE_WINDOWS_RUNTIME_FILES   what must sit beside an executable for it to start on Windows
#                                    (libvips and everything it uses are in one DLL): ship these
#   TELLVANE_WINDOWS_WINE_FILES      what running it under Debian 12's Wine needs in addition:
#                                    never ship these
#   TELLVANE_WINDOWS_FFMPEG, TELLVANE_WINDOWS_FFPROBE   the Windows builds of the two programs
#   tellvane_copy_windows_runtime(<target>)   copies both lists beside <target> after each link,
#                                    so that it runs under Wine straight from the build folder

if(DEFINED ENV{TELLVANE_DEPS_CACHE})
  set(tellvane_deps_cache "$ENV{TELLVANE_DEPS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(tellvane_deps_cache "$ENV{XDG_CACHE_HOME}/tellvane")
else()
  set(tellvane_deps_cache "$ENV{HOME}/.cache/tellvane")
endif()
# The `current` link follows the recipe: after a change to the recipe and a new install-deps run,
# the same path names the new prefix and this cache entry need not change.
set(TELLVANE_WINDOWS_DEPS "${tellvane_deps_cache}/windows/current"
    CACHE PATH "Prefix of the Windows libraries that scripts/install-deps --windows built")
set(tellvane_deps "${TELLVANE_WINDOWS_DEPS}")
if(NOT EXISTS "${tellvane_deps}/include/nlohmann/json.hpp" OR NOT EXISTS "${tellvane_deps}/lib/libcurl.a")
  message(FATAL_ERROR "No Windows libraries in ${tellvane_deps}: run `scripts/install-deps --windows`, "
                      "or point -DTELLVANE_WINDOWS_DEPS=<prefix> at a prefix it built.")
endif()

# One executable plus the DLLs of npm's packages: the C and C++ runtimes and winpthread are linked
# in, so no mingw DLL has to be found on the user's machine.
add_link_options(-static)

find_package(Threads REQUIRED)
# zlib from Debian's mingw-w64 package, which freetype and curl were built against; the static
# archive, or the program would need zlib1.dll beside it.
find_library(TELLVANE_WINDOWS_ZLIB NAMES libz.a REQUIRED)

# An imported static library of the prefix: `tellvane_windows_static(<target> <archive> [INCLUDES
# dirs...] [DEFINES defs...] [LINK libs...])`; include dirs are relative to the prefix's include/.
function(tellvane_windows_static target archive)
  cmake_parse_arguments(ARG "" "" "INCLUDES;DEFINES;LINK" ${ARGN})
  set(includes "${tellvane_deps}/include")
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND includes "${tellvane_deps}/include/${dir}")
  endforeach()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${tellvane_deps}/lib/${archive}"
    INTERFACE_INCLUDE_DIRECTORIES "${includes}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

# A header-only library of the prefix, under the same conditions.
function(tellvane_windows_headers target)
  cmake_parse_arguments(ARG "" "" "DEFINES;LINK" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${tellvane_deps}/include"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

tellvane_windows_headers(nlohmann_json::nlohmann_json)
tellvane_windows_headers(CLI11::CLI11)
tellvane_windows_headers(fmt::fmt DEFINES FMT_HEADER_ONLY=1)
# Debian's tweakme.h already asks for the external fmt; the definition keeps that true should the
# headers ever come from elsewhere.
tellvane_windows_headers(spdlog::spdlog DEFINES SPDLOG_FMT_EXTERNAL=1 LINK fmt::fmt Threads::Threads)
# Built from its header here, so it can listen with the longest queue Winsock allows (five, its
# default, drops a burst of browser connections).
tellvane_windows_headers(PkgConfig::HTTPLIB DEFINES CPPHTTPLIB_LISTEN_BACKLOG=SOMAXCONN
  LINK ws2_32 Threads::Threads)

tellvane_windows_static(SQLite::SQLite3 libsqlite3.a)
tellvane_windows_static(PkgConfig::PCRE2 libpcre2-8.a DEFINES PCRE2_STATIC)
tellvane_windows_static(PkgConfig::FREETYPE libfreetype.a INCLUDES freetype2 LINK ${TELLVANE_WINDOWS_ZLIB})
tellvane_windows_static(PkgConfig::GUMBO libgumbo.a)
# Schannel: the TLS and the certificate store are Windows' own.
tellvane_windows_static(CURL::libcurl libcurl.a DEFINES CURL_STATICLIB
  LINK ${TELLVANE_WINDOWS_ZLIB} ws2_32 crypt32 secur32 bcrypt advapi32)
tellvane_windows_static(GTest::gtest libgtest.a LINK Threads::Threads)
tellvane_windows_static(GTest::gtest_main libgtest_main.a LINK GTest::gtest)
tellvane_windows_static(GTest::gmock libgmock.a LINK GTest::gtest)
tellvane_windows_static(GTest::gmock_main libgmock_main.a LINK GTest::gmock)

# libvips with glib, gobject and its codecs, linked through the import library shipped with it.
add_library(PkgConfig::VIPS SHARED IMPORTED GLOBAL)
set_target_properties(PkgConfig::VIPS PROPERTIES
  IMPORTED_LOCATION "${tellvane_deps}/bin/libvips-42.dll"
  IMPORTED_IMPLIB "${tellvane_deps}/lib/libvips.lib"
  INTERFACE_INCLUDE_DIRECTORIES
    "${tellvane_deps}/include;${tellvane_deps}/include/glib-2.0;${tellvane_deps}/lib/glib-2.0/include")

set(TELLVANE_WINDOWS_RUNTIME_FILES "${tellvane_deps}/bin/libvips-42.dll")
# libvips imports ProcessPrng from bcryptprimitives.dll, which Windows 10 and later have and Wine 8
# has not; the prefix holds a stand-in for Wine alone.
set(TELLVANE_WINDOWS_WINE_FILES "${tellvane_deps}/wine/bcryptprimitives.dll")
set(TELLVANE_WINDOWS_FFMPEG "${tellvane_deps}/bin/ffmpeg.exe")
set(TELLVANE_WINDOWS_FFPROBE "${tellvane_deps}/bin/ffprobe.exe")
set(TELLVANE_WINDOWS_LICENSES "${tellvane_deps}/share/licenses")

# Windows finds a program's DLLs beside it, so each executable that is to run (under Wine in the
# tests) gets its own copies.
function(tellvane_copy_windows_runtime target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TELLVANE_WINDOWS_RUNTIME_FILES}
            ${TELLVANE_WINDOWS_WINE_FILES} $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
