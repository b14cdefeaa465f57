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
#
# The threaded tests (a suite or test name, or an instantiation prefix, with Thread,
# Concurrent or Parallel in it) carry the label `threaded` as well: the ThreadSanitizer
# build runs them, builds only the folders that have some (kv_threaded_tests) and, with
# KV_THREADED_TESTS_ONLY, only the files that hold them and the files without tests.
function(kv_test_folder name)
  cmake_parse_arguments(KV "" "LABELS;COST" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp")
  # COST: how long a test of the folder takes against the others; CTest starts the
  # costly ones first, so that a fresh build folder (no times recorded yet) does not end
  # waiting on them.
  set(cost)
  if(KV_COST)
    set(cost COST ${KV_COST})
  endif()
  set(threaded_name "[A-Za-z0-9_]*(Thread|Concurrent|Parallel)")
  set(threaded OFF)
  set(kept)
  foreach(src IN LISTS sources)
    file(STRINGS "${src}" found REGEX
         "(TEST|TEST_F|TEST_P|TYPED_TEST|INSTANTIATE_TEST_SUITE_P)\\( *(${threaded_name}|[A-Za-z0-9_]+, *${threaded_name})")
    if(found)
      set(threaded ON)
      list(APPEND kept "${src}")
    else()
      file(STRINGS "${src}" tests REGEX "^ *(TEST|TEST_F|TEST_P|TYPED_TEST)\\(")
      if(NOT tests)
        list(APPEND kept "${src}")
      endif()
    endif()
  endforeach()
  if(KV_THREADED_TESTS_ONLY)
    if(NOT threaded)
      return()
    endif()
    set(sources ${kept})
  endif()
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
  if(threaded)
    set(pattern "*Thread*:*Concurrent*:*Parallel*")
    gtest_discover_tests(test_${name} TEST_FILTER "${pattern}" TEST_LIST test_${name}_THREADED
                         PROPERTIES ${cost} DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(test_${name} TEST_FILTER "-${pattern}"
                         PROPERTIES LABELS "${labels}" ${cost} DISCOVERY_TIMEOUT 60)
    # Discovery writes a property's value unquoted, so a list of labels is set here,
    # once the discovered tests are known (included after discovery's own files).
    set(label_file "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_threaded_labels.cmake")
    file(WRITE "${label_file}"
         "if(test_${name}_THREADED)\n"
         "  set_tests_properties(\${test_${name}_THREADED} PROPERTIES LABELS \"${labels};threaded\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_file}")
    if(NOT TARGET kv_threaded_tests)
      add_custom_target(kv_threaded_tests)
    endif()
    add_dependencies(kv_threaded_tests test_${name})
  else()
    gtest_discover_tests(test_${name} PROPERTIES LABELS "${labels}" ${cost} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
