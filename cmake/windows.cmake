# The Windows build, cross-compiled with Debian's mingw-w64 (toolchain file
# cmake/mingw-w64-x86_64.cmake, preset "windows"): its libraries and the
# tests, which run under Wine. Which parts build is not decided here: each
# package names its Windows backend files through quillfen_backend (top
# CMakeLists.txt), and a package whose backend, or whose needs
# (quillfen_requires), are not there yet leaves itself out.

# ---- Libraries ----------------------------------------------------------------
# Static archives only (libz.a, not the import library libz.dll.a): the
# executables carry their libraries and import only system DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# libgcrypt and libgpg-error: the static archives of Debian's mingw-w64
# packages (gpg-error uses Winsock).
find_path(QUILLFEN_GCRYPT_INCLUDE gcrypt.h REQUIRED)
find_library(QUILLFEN_GCRYPT_LIB gcrypt REQUIRED)
find_library(QUILLFEN_GPG_ERROR_LIB gpg-error REQUIRED)
add_library(PkgConfig::GCRYPT INTERFACE IMPORTED)
set_target_properties(PkgConfig::GCRYPT PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${QUILLFEN_GCRYPT_INCLUDE}"
  INTERFACE_LINK_LIBRARIES "${QUILLFEN_GCRYPT_LIB};${QUILLFEN_GPG_ERROR_LIB};ws2_32")

# Header-only libraries are taken from Debian's packages for the build
# machine. Only their own folders are put on the include path (through links
# in the build folder), never /usr/include, whose headers are Linux's.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
find_path(QUILLFEN_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(NOT EXISTS ${_host_headers}/nlohmann)
  file(CREATE_LINK ${QUILLFEN_NLOHMANN_DIR}/nlohmann ${_host_headers}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_host_headers}
  INTERFACE_INCLUDE_DIRECTORIES ${_host_headers})

# cpp-httplib as one header (scripts/setup takes it from Debian's source
# package), for the page server and the tool's serve command.
find_path(QUILLFEN_HTTPLIB_DIR httplib.h PATHS ${QUILLFEN_WIN_DEPS}/include NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH)
if(QUILLFEN_HTTPLIB_DIR)
  add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
  set_target_properties(PkgConfig::HTTPLIB PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${QUILLFEN_HTTPLIB_DIR}
    INTERFACE_INCLUDE_DIRECTORIES ${QUILLFEN_HTTPLIB_DIR}
    INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32")
endif()

# Windows 10 is the oldest system the program runs on.
# printf and its kin from mingw-w64's own C99 implementation (%zu, %lld and
# %hhd as everywhere else), not the system's older msvcrt one.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
  WIN32_LEAN_AND_MEAN __USE_MINGW_ANSI_STDIO=1)
# std::binary_semaphore on winpthreads' sem_t. Without this, GCC 12's
# semaphores on Windows wait through its atomic-wait fallback for systems
# without a futex, which reads the value before it takes its mutex while
# the waking side notifies without it: a wake-up that falls in between is
# lost for good. std::stop_callback's destructor waits on such a semaphore
# whenever a stop request is running that callback on another thread, so
# an update whose workers sleep between retries when a stop comes could
# hang forever. Every file of the build must agree on this (the semaphore
# is part of std::stop_callback's layout).
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

# ---- Tests under Wine ---------------------------------------------------------
# Every test executable runs under Debian's wine in a private prefix in the
# build folder (wine-run). Two CTest fixtures come first: "wine" starts a
# persistent wineserver and boots the prefix (so that the tests do not each
# pay for it, nor race to create it), and "testhost" starts the Linux
# program that runs the test servers (our fault server, nginx, tinyproxy)
# for the Windows tests, which cannot start Linux programs themselves.
if(QUILLFEN_BUILD_TESTS)
  find_program(QUILLFEN_WINE wine REQUIRED)
  find_program(QUILLFEN_WINESERVER NAMES wineserver
    PATHS /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  find_program(QUILLFEN_WINEBOOT wineboot REQUIRED)
  set(QUILLFEN_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${PROJECT_SOURCE_DIR}/tests/wine/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  # Targets made from here on run through it: add_test, and anything else
  # that runs a built program.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

# quillfen_wine_tests(NAME SOURCES TIMEOUT LABELS): the tests of one Windows
# test executable, one CTest test per TEST in its sources. They are listed
# from the sources rather than discovered by running the executable, since
# running it needs the prefix the fixture makes. A TEST that the sources
# leave out of the Windows build (#if !defined(_WIN32)) runs no test at all
# and counts as skipped, not as passed. (Only that line, or GoogleTest's
# SKIPPED, marks a skip: CTest takes a match for a skip whatever the exit
# code, so a text that a failed test also prints would hide the failure.)
#
# Each test runs as a process of its own under Wine and takes seconds, so
# its time limit is at most two minutes: the engine's tests hang now and
# then under Wine (see the README), and a hung test should cost little
# before scripts/test runs it once more.
function(quillfen_wine_tests name sources timeout labels)
  if(timeout GREATER 120)
    set(timeout 120)
  endif()
  gtest_add_tests(TARGET ${name} SOURCES ${sources} TEST_LIST _tests)
  set_tests_properties(${_tests} PROPERTIES
    TIMEOUT ${timeout}
    LABELS "wine;${labels}"
    FIXTURES_REQUIRED "wine;testhost"
    ENVIRONMENT "QUILLFEN_TEST_HOST_FILE=${CMAKE_BINARY_DIR}/testhost/port"
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\];\\[==========\\] 0 tests from 0 test suites ran\\.")
  # LABELS one_at_a_time: the executable's tests never run at the same time
  # as each other (they look at every process started from the build folder,
  # where a second copy of the same test would be one).
  if("one_at_a_time" IN_LIST labels)
    set_tests_properties(${_tests} PROPERTIES RESOURCE_LOCK ${name})
  endif()
endfunction()
