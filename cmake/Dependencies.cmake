# yyjson (0.12 interface) is the one runtime dependency: found through its
# CMake package or pkg-config, and exposed as the target lexora_yyjson.
add_library(lexora_yyjson INTERFACE)
find_package(yyjson 0.12 CONFIG QUIET)
if(yyjson_FOUND)
  target_link_libraries(lexora_yyjson INTERFACE yyjson::yyjson)
  set(LEXORA_YYJSON_PC_REQUIRES "yyjson")
else()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(YYJSON QUIET IMPORTED_TARGET yyjson>=0.12)
  endif()
  if(NOT YYJSON_FOUND)
    message(FATAL_ERROR
      "lexora needs the JSON library yyjson 0.12 or newer (Debian/Ubuntu "
      "packages libyyjson-dev and libyyjson0). Run scripts/install-deps.sh.")
  endif()
  target_link_libraries(lexora_yyjson INTERFACE PkgConfig::YYJSON)
endif()
