# Project-wide helpers for targets.

# Warnings on our own code; as errors only where asked (the project's presets and CI), so that a
# packager's plain build with another compiler version is not stopped by a new warning.
option(VASK_WERROR "Treat warnings in the project's own code as errors" OFF)
function(vask_warnings target)
  # g++ 12 at -O2 reports Asio's coroutine frame allocator (its own operator new/delete pair) as
  # mismatched in some coroutines: a known false positive.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-mismatched-new-delete)
  if(VASK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(VASK_FUZZ)
    # The fuzz build (-O2 with coverage hooks) trips false maybe-uninitialized/alloc-size warnings
    # inside the standard library and Asio; the other presets keep warnings as errors.
    target_compile_options(${target} PRIVATE -Wno-error)
  endif()
endfunction()

# vask_library(<name> SOURCES ... [DEPS ...]) : one static library per subsystem folder.
function(vask_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_PCH)
    target_precompile_headers(${name} PRIVATE ${A_PCH})
  endif()
  vask_warnings(${name})
endfunction()

# vask_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
# Names follow the tiers: *_test (pure), *_itest (needs services), *_e2e (runs the binary),
# *_chaos (runs the binary while its services fail).
function(vask_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;PCH" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} vask_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(A_PCH)
    target_precompile_headers(${name} PRIVATE ${A_PCH})
  endif()
  vask_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  # End-to-end tests run the server, and every server on the one development broker joins the
  # same shared subscriptions: two at once would take each other's requests. They run one by one.
  # Chaos tests run the server too, under load, and take the same lock.
  if("e2e" IN_LIST A_LABELS OR "chaos" IN_LIST A_LABELS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK vask_shared_subscriptions)
  endif()
endfunction()
