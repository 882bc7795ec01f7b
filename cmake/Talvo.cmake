# Warnings that project code must build clean of. Applied per target so that
# third-party headers and generated code keep their own flags. They stop the
# build only with TALVO_WERROR (the builds of `make test`): a newer compiler's
# new warning must not break a user's or a distribution's build.
function(talvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${TALVO_WERROR}>:-Werror>)
endfunction()

# A GoogleTest executable registered with ctest. Usage:
#   talvo_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2)
function(talvo_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  talvo_warnings(${T_NAME})
  # talvo_private_trace_ring: each test process traces into a private ring
  # of its own ("talvo-test-<pid>"), never into the user's real one.
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} talvo_private_trace_ring GTest::gtest
                        GTest::gtest_main Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  include(GoogleTest)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TALVO_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# The ENVIRONMENT of a test that runs real clients. In the sanitizer build
# the clients are not instrumented: the sanitizer runtime, then the other
# libraries named in PRELOAD (by file name, as the compiler finds them), is
# preloaded for them, and their own leaks are not ours. Empty in other
# builds. Usage:
#   talvo_client_env(VAR [PRELOAD libstdc++.so.6 ...] [ASAN_OPTIONS opts])
function(talvo_client_env out)
  cmake_parse_arguments(E "" "ASAN_OPTIONS" "PRELOAD" ${ARGN})
  set(env "")
  if(TALVO_SANITIZE)
    set(paths "")
    foreach(lib libasan.so ${E_PRELOAD})
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND paths ${path})
    endforeach()
    list(JOIN paths ":" preload)
    if(NOT E_ASAN_OPTIONS)
      set(E_ASAN_OPTIONS detect_leaks=0)
    endif()
    set(env "LD_PRELOAD=${preload};ASAN_OPTIONS=${E_ASAN_OPTIONS}")
  endif()
  set(${out} "${env}" PARENT_SCOPE)
endfunction()
