# Prints the product version for scripts/make-release.sh, from the project's one version
# file: "<version> <numeric version resource value> <product version text>", for example
# "1.2.0 1.2.0.3 1.2.0+3".
#
#   cmake -DVERSION_FILE=cmake/Version.cmake -P installer/version.cmake
if(NOT VERSION_FILE)
    message(FATAL_ERROR "VERSION_FILE is not set")
endif()
include(${VERSION_FILE})
execute_process(COMMAND ${CMAKE_COMMAND} -E echo
    "${MARLUNE_VERSION} ${MARLUNE_VERSION_MAJOR}.${MARLUNE_VERSION_MINOR}.${MARLUNE_VERSION_PATCH}.${MARLUNE_VERSION_BUILD} ${MARLUNE_PRODUCT_VERSION}")
