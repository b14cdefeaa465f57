# nlohmann-json is header-only, but Debian installs it for the host only. The cross
# build takes the same headers through a folder that holds nothing else, so that no
# other host header can reach the mingw-w64 compiler.
find_path(KV_NLOHMANN_HOST_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH)
if(NOT KV_NLOHMANN_HOST_INCLUDE)
  message(FATAL_ERROR "nlohmann/json.hpp not found (install nlohmann-json3-dev)")
endif()
set(_kv_nlohmann_dir "${CMAKE_BINARY_DIR}/nlohmann-include")
file(MAKE_DIRECTORY "${_kv_nlohmann_dir}")
file(CREATE_LINK "${KV_NLOHMANN_HOST_INCLUDE}/nlohmann" "${_kv_nlohmann_dir}/nlohmann" SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${_kv_nlohmann_dir}")
