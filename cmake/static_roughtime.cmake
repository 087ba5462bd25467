# The static build's Ed25519 for Roughtime: Nettle's public-key archive and
# the GMP it needs, copied in like Nettle's own, so that the device image
# that most needs authenticated time from nothing has it.
if(NOT ZORVEL_STATIC)
  return()
endif()
find_library(ZORVEL_HOGWEED_ARCHIVE NAMES libhogweed.a HINTS ${NETTLE_LIBRARY_DIRS} NO_CACHE)
find_library(ZORVEL_GMP_ARCHIVE NAMES libgmp.a NO_CACHE)
find_library(ZORVEL_JANSSON_ARCHIVE NAMES libjansson.a HINTS ${JANSSON_LIBRARY_DIRS} NO_CACHE)
if(NOT ZORVEL_HOGWEED_ARCHIVE OR NOT ZORVEL_GMP_ARCHIVE OR NOT ZORVEL_JANSSON_ARCHIVE)
  message(FATAL_ERROR "ZORVEL_STATIC needs libhogweed.a (nettle-dev), libgmp.a (libgmp-dev) and "
    "libjansson.a (libjansson-dev) for Roughtime")
endif()
# Nettle once more after them: the archives resolve left to right.
target_link_libraries(quodlet_roughtime PUBLIC ${ZORVEL_JANSSON_ARCHIVE} ${ZORVEL_HOGWEED_ARCHIVE} ${ZORVEL_GMP_ARCHIVE}
  ${ZORVEL_NETTLE_ARCHIVE})
# GMP's two products that Ed25519 calls, compiled into every program that
# links Roughtime, so that the linker finds them before it searches GMP's
# archive and leaves its large-number methods out (roughtime/gmp_products.cpp).
target_sources(quodlet_roughtime INTERFACE ${CMAKE_SOURCE_DIR}/roughtime/gmp_products.cpp)
