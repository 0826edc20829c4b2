# pkg-config file and CMake package, so that `pkg-config --cflags --libs
# lexora` and `find_package(lexora)` both work on an installed tree.
include(CMakePackageConfigHelpers)

configure_file(${PROJECT_SOURCE_DIR}/cmake/lexora.pc.in
               ${PROJECT_BINARY_DIR}/lexora.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lexora.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT lexoraTargets NAMESPACE lexora::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lexora)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lexoraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lexoraConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lexora)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lexoraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lexoraConfig.cmake
              ${PROJECT_BINARY_DIR}/lexoraConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lexora)
