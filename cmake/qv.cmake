# Helpers shared by every folder.

find_package(GTest REQUIRED)
include(GoogleTest)

set(QV_WARNINGS -Wall -Wextra -Werror)

# qv_warnings(target): our own warning set on a target of ours.
function(qv_warnings target)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS})
endfunction()

# qv_test(name SOURCES a.cc b.cc LIBS x y [LABELS l] [SERIAL] [TSAN] [TSAN_FILTER expr])
# A GoogleTest binary whose tests are registered one by one with CTest when ctest runs.
# TSAN (all its tests) or TSAN_FILTER (the GoogleTest filter of the threaded ones): in the
# ThreadSanitizer build the binary belongs to tsan_targets and those tests carry the label "tsan".
function(qv_test name)
  cmake_parse_arguments(T "SERIAL;TSAN" "TSAN_FILTER" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  qv_warnings(${name})
  if(QV_SANITIZE)
    # The tests' own sources keep AddressSanitizer but not UndefinedBehaviorSanitizer: its checks on
    # every assertion macro and matcher made them compile about 1.6 times slower, and they would
    # check the tests, not the code under test, which keeps both sanitizers in its libraries.
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  set_property(GLOBAL APPEND PROPERTY QV_TEST_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # One variable only: gtest_discover_tests flattens list-valued properties.
  set(props ENVIRONMENT "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  set(filter "")
  if(QV_TSAN AND (T_TSAN OR T_TSAN_FILTER))
    list(APPEND T_LABELS tsan)
    set_property(GLOBAL APPEND PROPERTY QV_TSAN_TARGETS ${name})
    if(T_TSAN_FILTER)
      set(filter TEST_FILTER "${T_TSAN_FILTER}")
    endif()
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${filter}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} PROPERTIES ${props})
endfunction()

# qv_tsan_index(extra targets...): after every folder, in the ThreadSanitizer build, the target
# tsan_targets: every binary marked TSAN and the programs the tsan end-to-end scripts run.
function(qv_tsan_index)
  if(NOT QV_TSAN)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY QV_TSAN_TARGETS)
  add_custom_target(tsan_targets DEPENDS ${targets} ${ARGN})
endfunction()

# qv_fuzz(name SOURCES a.cc LIBS x CORPUS dir)
# With QV_FUZZ (clang) a libFuzzer binary for long runs by hand; otherwise the same entry point
# linked to a replay driver, and a CTest that runs it over the corpus.
function(qv_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  qv_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY QV_TEST_TARGETS ${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  # The fuzz preset builds only these (fuzz_targets); scripts/fuzz runs them from fuzz_targets.txt.
  set_property(GLOBAL APPEND PROPERTY QV_FUZZ_TARGETS ${name})
  set_property(TARGET ${name} PROPERTY QV_FUZZ_CORPUS "${F_CORPUS}")
  if(QV_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE qv_fuzz_replay)
    if(F_CORPUS)
      add_test(NAME ${name}.corpus COMMAND ${name} ${F_CORPUS})
    endif()
  endif()
endfunction()

# qv_fuzz_index(): after every folder, with QV_FUZZ, the target fuzz_targets (every fuzz target) and
# fuzz_targets.txt in the build tree, one "NAME BINARY [CORPUS]" a line.
function(qv_fuzz_index)
  if(NOT QV_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY QV_FUZZ_TARGETS)
  add_custom_target(fuzz_targets DEPENDS ${targets})
  set(lines "")
  foreach(t ${targets})
    get_property(corpus TARGET ${t} PROPERTY QV_FUZZ_CORPUS)
    string(APPEND lines "${t} $<TARGET_FILE:${t}> ${corpus}\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${lines}")
endfunction()

# qv_programs_index(): after every folder, the target programs: every executable that is not a
# GoogleTest binary or a fuzz target (daemons, tools, stand-ins, probes, benchmarks). CI builds it
# with the release preset, so that a warning only -O2 finds cannot break those builds unnoticed.
# In the sanitizer build the benchmarks (executables named *_bench) are left out of the default
# build: they are measured in the release build, and the programs target still compiles them. A
# benchmark that a test runs is marked with the target property QV_RUN_BY_TEST and stays.
function(qv_programs_index)
  get_property(tests GLOBAL PROPERTY QV_TEST_TARGETS)
  set(programs "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_property(type TARGET ${t} PROPERTY TYPE)
      if(type STREQUAL "EXECUTABLE" AND NOT t IN_LIST tests)
        list(APPEND programs ${t})
        get_property(run_by_test TARGET ${t} PROPERTY QV_RUN_BY_TEST)
        if(QV_SANITIZE AND t MATCHES "_bench$" AND NOT run_by_test)
          set_property(TARGET ${t} PROPERTY EXCLUDE_FROM_ALL TRUE)
        endif()
      endif()
    endforeach()
  endwhile()
  add_custom_target(programs)
  if(programs)
    add_dependencies(programs ${programs})
  endif()
endfunction()
