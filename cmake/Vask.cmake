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

# vask_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...]) : one static library per
# subsystem folder. PUBLIC_DEPS are what the library's headers include; everything only its
# sources use is PRIVATE_DEPS, so a user of the library does not see it (a static library's private
# dependencies are still linked where it is). Every header includes by its path under src/, so
# that directory is public.
function(vask_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vask_library(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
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
  # The tests that tests/CMakeLists.txt lists in VASK_HTTP_ANSWER_TESTS record the HTTP answers
  # they receive, which are then checked against the OpenAPI document (fixture http_answers).
  if(name IN_LIST VASK_HTTP_ANSWER_TESTS)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "VASK_HTTP_RECORD_DIR=${VASK_HTTP_RECORD_DIR}")
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED http_answers)
    set_property(GLOBAL APPEND PROPERTY VASK_HTTP_ANSWER_TESTS_REGISTERED ${name})
  endif()
endfunction()

# vask_header_check(<folder> <library>) : every header under src/<folder> compiles on its own,
# twice in a row (its include guard), with nothing but <library>'s public interface. A header that
# leans on an include its users happen to make first, or on a dependency its library keeps private,
# fails here instead of in the next file that includes it. Part of the build when VASK_HEADER_CHECK
# is on (the CI preset); the target `vask_header_check` builds all of them.
option(VASK_HEADER_CHECK "Compile every header of src/ on its own" OFF)
if(VASK_HEADER_CHECK AND NOT TARGET vask_header_check)
  add_custom_target(vask_header_check)
endif()
function(vask_header_check folder library)
  if(NOT VASK_HEADER_CHECK)
    return()
  endif()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/${folder}/*.hpp)
  set(sources "")
  foreach(h IN LISTS headers)
    set(out ${CMAKE_BINARY_DIR}/header_check/${h}.cpp)
    set(text "#include \"${h}\"\n#include \"${h}\"\n")
    # Written only when it changes, so a re-configure does not rebuild the checks.
    if(EXISTS ${out})
      file(READ ${out} old)
    else()
      set(old "")
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${out} "${text}")
    endif()
    list(APPEND sources ${out})
  endforeach()
  if(NOT sources)
    return()
  endif()
  set(target vask_header_check_${folder})
  add_library(${target} OBJECT ${sources})
  target_link_libraries(${target} PRIVATE ${library})
  vask_warnings(${target})
  add_dependencies(vask_header_check ${target})
endfunction()
