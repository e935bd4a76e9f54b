# Compile settings shared by every target of the project, applied per target.
function(ostrel_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${OSTREL_WARNINGS_AS_ERRORS}>:-Werror>)
  if(OSTREL_SANITIZE STREQUAL "address")
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(OSTREL_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  elseif(NOT OSTREL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "OSTREL_SANITIZE must be empty, address or thread")
  endif()
endfunction()

# A GoogleTest executable registered with CTest; its main (OstrelTestMain)
# gives it the platform's in-process world. LABELS lets the test command
# pick suites for a build (the ThreadSanitizer build runs the "concurrency" label),
# and each label is a target that builds its suites alone ("concurrency-tests"),
# with what they start through their own dependencies.
function(ostrel_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  ostrel_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gmock OstrelTestMain Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
  foreach(label IN LISTS ARG_LABELS)
    if(NOT TARGET ${label}-tests)
      add_custom_target(${label}-tests)
    endif()
    add_dependencies(${label}-tests ${name})
  endforeach()
endfunction()
