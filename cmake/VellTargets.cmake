# Helpers that turn a module's tests/, bench/ and fuzz/ folders into targets by file name,
# so adding a test is adding a file: <name>_test.cpp, <name>_bench.cpp, <name>_fuzz.cpp.

# vell_add_tests(<prefix> <folder> LIBS <libs...>)
# Every *_test.cpp below <folder> becomes one GoogleTest executable and one CTest test.
# A test file whose first line contains "vell-test-labels: a b" gets those CTest labels.
function(vell_add_tests prefix folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    # A suite named in VELL_SKIP_SUITES stays buildable by name but is neither built with the
    # rest nor registered with CTest.
    set(skipped OFF)
    if(target IN_LIST VELL_SKIP_SUITES)
      set(skipped ON)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} test_support_gtest GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    file(STRINGS ${src} first_line LIMIT_COUNT 1)
    set(labels unit)
    if(first_line MATCHES "vell-test-labels:([a-z0-9 -]+)")
      string(STRIP "${CMAKE_MATCH_1}" found)
      string(REPLACE " " ";" labels "${found}")
    endif()
    # Test code itself is compiled unoptimised for a quick build; the code under test keeps its
    # own flags, and the checks are the same. The sanitizer builds run these bodies unoptimised
    # too. Suites that never run under a sanitizer (label nosan) keep -O1 in release.
    if("nosan" IN_LIST labels)
      target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1> $<$<CONFIG:RelWithDebInfo>:-O0>)
    else()
      target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O0>)
    endif()
    if(skipped)
      continue()
    endif()
    # A test labelled needs-x11 runs on its own throw-away X display (Xvfb with openbox).
    if("needs-x11" IN_LIST labels)
      add_test(NAME ${target} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display
               $<TARGET_FILE:${target}> --gtest_color=no)
    else()
      add_test(NAME ${target} COMMAND ${target} --gtest_color=no)
    endif()
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 600
      ENVIRONMENT "VELL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    # One sound server serves the whole run: tests that play, record or change its defaults
    # take turns.
    if("needs-pulse" IN_LIST labels)
      set_tests_properties(${target} PROPERTIES RESOURCE_LOCK pulseaudio)
    endif()
  endforeach()
endfunction()

# vell_add_benchmarks(<prefix> <folder> LIBS <libs...>)
function(vell_add_benchmarks prefix folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*_bench.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${prefix}_${name} ${src})
    target_link_libraries(${prefix}_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  endforeach()
endfunction()

# vell_add_fuzzers(<prefix> <folder> LIBS <libs...>)
function(vell_add_fuzzers prefix folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${prefix}_${name} ${src})
    target_link_libraries(${prefix}_${name} PRIVATE ${ARG_LIBS} Threads::Threads)
    target_link_options(${prefix}_${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY VELL_FUZZERS ${prefix}_${name})
  endforeach()
endfunction()

# vell_unity_build(<target> [ALONE <sources...>])
# Compiles a library's sources in batches of eight, one compiler run per batch (CMake's unity
# build): the headers they share are read once per batch instead of once per file, which halves
# the library's build. A batch is one translation unit, so file-local names alike in two files
# (an anonymous-namespace helper of the same name, say) clash there; such a file is listed under
# ALONE and compiled on its own. Such a clash shows up as a redefinition in a Unity/unity_<n>
# file of the build folder.
function(vell_unity_build target)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(ARG_ALONE)
    set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
