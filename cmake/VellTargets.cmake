# Helpers that turn a module's tests/, bench/ and fuzz/ folders into targets by file name,
# so adding a test is adding a file: <name>_test.cpp, <name>_bench.cpp, <name>_fuzz.cpp.

# The suites' shared precompiled headers. At -O0 most of a small suite's compile is parsing
# GoogleTest and the same standard headers; they are parsed once per kind of suite, into a header
# every suite of that kind reuses. A header fits only suites compiled with the same flags (GCC
# quietly parses the headers again when they differ, so a mismatch costs time, never
# correctness): libvell's suites have one, and the suites over the platform layer, whose libraries
# bring -pthread, another, made with the platform layer's own flags; the windows' suites a third,
# with Qt's flags and its most used headers.
function(vell_test_pch_target out libs)
  set(name vell_test_pch)
  set(more)
  if("Qt6::Test" IN_LIST libs)
    set(name vell_test_pch_qt)
    set(more <QApplication> <QLabel> <QTest> <QWidget>)
  elseif("platform" IN_LIST libs)
    set(name vell_test_pch_platform)
  endif()
  if(NOT TARGET ${name})
    # An executable, as the suites are: a position-independent build compiles executables with
    # -fPIE and libraries with -fPIC, and a header made with one is refused by the other.
    file(WRITE ${PROJECT_BINARY_DIR}/${name}.cpp
         "// The suites' precompiled header is built here.\nint main() { return 0; }\n")
    add_executable(${name} EXCLUDE_FROM_ALL ${PROJECT_BINARY_DIR}/${name}.cpp)
    target_link_libraries(${name} PRIVATE ${libs} GTest::gtest Threads::Threads)
    target_compile_options(${name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo>:-O0>)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <algorithm> <atomic> <chrono>
      <cstring> <functional> <map> <memory> <mutex> <optional> <string> <thread> <vector> ${more})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# vell_add_tests(<prefix> <folder> LIBS <libs...>)
# Every *_test.cpp below <folder> becomes one GoogleTest executable and one CTest test.
# A test file whose first line contains "vell-test-labels: a b" gets those CTest labels.
function(vell_add_tests prefix folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(VELL_TEST_PCH)
    # Every suite above the platform layer reaches it, and so compiles with its flags; the
    # windows' suites compile with Qt's.
    set(pch_libs)
    foreach(lib ${ARG_LIBS})
      if(lib STREQUAL "Qt6::Test")
        set(pch_libs ${ARG_LIBS})
        break()
      elseif(TARGET platform AND lib MATCHES "^(platform|filedrop|bv_)")
        set(pch_libs platform)
      endif()
    endforeach()
    vell_test_pch_target(pch "${pch_libs}")
  endif()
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
      if(VELL_TEST_PCH)
        target_precompile_headers(${target} REUSE_FROM ${pch})
      endif()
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
