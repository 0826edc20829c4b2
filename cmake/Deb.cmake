# Debian packages with CPack: `cpack -G DEB` in a build directory makes
#
#   liblexora0      the shared library (its SONAME liblexora.so.0), with a
#                   shlibs file and the ldconfig calls
#   liblexora-dev   the header, the liblexora.so link, lexora.pc and the
#                   CMake package
#   lexora-tools    the lexora command and its manual page lexora(1)
#
# Runtime dependencies (yyjson's libyyjson0, the C and C++ runtimes) come
# from dpkg-shlibdeps; the packages depend on each other at the same
# version. Configure with -DCMAKE_INSTALL_PREFIX=/usr to get Debian's
# multiarch library directory (lib/<triplet>); the packages install under
# /usr either way.
#
# Every install rule of the project names one of the components runtime,
# dev and tools, which the packages take apart.

set(CPACK_PACKAGE_NAME lexora)
set(CPACK_PACKAGE_VENDOR "lexora")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "lexora maintainers <maintainers@lexora.invalid>" CACHE STRING
    "Maintainer of the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool links the library of this build, which no installed package
# provides: dpkg-shlibdeps finds it here and leaves it to the dependency on
# liblexora0 below.
if(CMAKE_LIBRARY_OUTPUT_DIRECTORY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
endif()
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# A later library may only add functions: packages built against this one
# work with any newer liblexora0.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_COMPONENTS_ALL runtime dev)
if(LEXORA_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

set(lexora_deb_about
  "lexora keeps named indexes of JSON documents in a storage directory and runs
ranked keyword searches over them: exact words, prefixes and words with a
typing error, ranked with BM25. It is a library with a plain C interface of
eleven functions, without a server, threads or configuration.")

# dpkg-shlibdeps asks only for the yyjson its package's shlibs file names
# (an older one); the library is built against the 0.12 interface and needs
# at least that.
set(lexora_deb_yyjson "libyyjson0 (>= 0.12)")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liblexora0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ${lexora_deb_yyjson})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "embedded full-text search engine (shared library)
${lexora_deb_about}

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblexora-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_DESCRIPTION "embedded full-text search engine (development files)
${lexora_deb_about}

This package holds the header lexora.h, the pkg-config file and the CMake
package, for building programs against the library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME lexora-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${lexora_deb_yyjson})
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "embedded full-text search engine (command-line tool)
${lexora_deb_about}

This package holds the lexora command, which creates indexes, adds JSON
documents from files, searches, checks and repairs a store, and exports it.")

include(CPack)
