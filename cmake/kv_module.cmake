# Every module directory is a static library made of the sources it holds, so that
# adding a source file never needs an edit here. FILES adds single sources, for a layer
# that shares its directory with another.
function(kv_module name)
  cmake_parse_arguments(KV "" "" "DIRS;FILES;DEPS;EXCLUDE" ${ARGN})
  set(sources ${KV_FILES})
  foreach(dir IN LISTS KV_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  foreach(ex IN LISTS KV_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT sources)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${stub}" "// ${name} has no sources yet\n")
    set(sources "${stub}")
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${KV_DEPS})
endfunction()

# One test executable per folder below tests/, registered with CTest test by test.
function(kv_test_folder name)
  cmake_parse_arguments(KV "" "LABELS" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${KV_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_include_directories(test_${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_compile_definitions(test_${name} PRIVATE
    KV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
    KV_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(labels ${name})
  if(KV_LABELS)
    list(APPEND labels ${KV_LABELS})
  endif()
  gtest_discover_tests(test_${name} PROPERTIES LABELS "${labels}" DISCOVERY_TIMEOUT 60)
endfunction()
