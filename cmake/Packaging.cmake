# pkg-config file and CMake package, so that `pkg-config --cflags --libs
# lexora` and `find_package(lexora)` both work on an installed tree.
include(CMakePackageConfigHelpers)

# The .pc file finds its prefix from where it lies, so that an installed
# tree can be moved (or installed with `cmake --install --prefix`).
file(RELATIVE_PATH LEXORA_PC_TO_PREFIX
     ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" LEXORA_PC_TO_PREFIX "${LEXORA_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/lexora.pc.in
               ${PROJECT_BINARY_DIR}/lexora.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lexora.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(EXPORT lexoraTargets NAMESPACE lexora::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lexora COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lexoraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lexoraConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lexora)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lexoraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lexoraConfig.cmake
              ${PROJECT_BINARY_DIR}/lexoraConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lexora COMPONENT dev)

# Debian packages of the components runtime, dev and tools.
include(${CMAKE_CURRENT_LIST_DIR}/Deb.cmake)
