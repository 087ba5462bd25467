# GoogleTest: the installed package; a cross build compiles Debian's
# googletest sources with the cross compiler instead, as the host's archives
# are of the host's processor.
if(CMAKE_CROSSCOMPILING)
  find_path(ZORVEL_GOOGLETEST_SOURCE CMakeLists.txt PATHS /usr/src/googletest NO_DEFAULT_PATH
    NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ZORVEL_GOOGLETEST_SOURCE)
    message(FATAL_ERROR "A cross build of the tests needs googletest's sources (Debian's googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its own CMake files name the targets GTest::gtest and GTest::gmock.
  add_subdirectory(${ZORVEL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
