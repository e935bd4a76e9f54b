# The Mac skins (macos/*.mm) cannot be built here, but they are held to the
# same standard as the rest: each is type-checked by clang as Objective-C++
# with ARC against Objective-C declarations of the frameworks it calls
# (platform/frameworks/objc, spelled as the SDK spells them) and the stand-in's C
# headers, so that a misspelt selector, a wrong argument type or a missing
# required protocol method fails the tests. Dispatch objects are C pointers
# there, as in the Apple build (OS_OBJECT_USE_OBJC=0), because the C++ core
# that the skins include keeps dispatch objects as members.
find_program(OSTREL_OBJC_CHECKER NAMES clang++-14 clang++ REQUIRED)
set(OSTREL_OBJC_CHECK_FLAGS -fsyntax-only -x objective-c++ -std=c++20 -fobjc-arc -fblocks
    -fobjc-runtime=macosx-13.0 -DOS_OBJECT_USE_OBJC=0 -Wall -Wextra -Werror
    -I${PROJECT_SOURCE_DIR}/platform/frameworks/objc -I${PROJECT_SOURCE_DIR}/platform/frameworks/include)

# Also checks that the deliverable's core (CORE: its C++ sources and
# headers) includes no stand-in header of an Objective-C framework, which
# would not exist in the Apple build.
function(ostrel_check_mac_skin name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;DEFINITIONS;CORE" ${ARGN})
  set(flags ${OSTREL_OBJC_CHECK_FLAGS})
  set(includes -I${PROJECT_SOURCE_DIR}/shared/include)
  foreach(directory IN LISTS ARG_INCLUDES)
    list(APPEND includes -I${directory})
  endforeach()
  foreach(definition IN LISTS ARG_DEFINITIONS)
    list(APPEND flags -D${definition})
  endforeach()
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(stem ${source} NAME_WE)
    add_test(NAME MacSkinTypeCheck.${name}.${stem} COMMAND ${OSTREL_OBJC_CHECKER} ${flags} ${includes} ${source})
  endforeach()
  add_test(NAME MacSkinTypeCheck.${name}.CoreIncludes
    COMMAND ${CMAKE_COMMAND} "-DFILES=${ARG_CORE}" -P ${PROJECT_SOURCE_DIR}/cmake/CheckCoreIncludes.cmake)
endfunction()

# The check itself is checked: a seeded missing protocol method and a seeded
# misspelt selector must each be refused with the diagnostic that names them.
set(seeded ${PROJECT_SOURCE_DIR}/platform/frameworks/objc/tests)
add_test(NAME MacSkinTypeCheck.RefusesAMissingProtocolMethod
  COMMAND ${OSTREL_OBJC_CHECKER} ${OSTREL_OBJC_CHECK_FLAGS} ${seeded}/MissingProtocolMethod.mm)
set_tests_properties(MacSkinTypeCheck.RefusesAMissingProtocolMethod PROPERTIES
  PASS_REGULAR_EXPRESSION "method 'stopStreamAndReturnError:' in protocol 'CMIOExtensionStreamSource' not implemented \\[-Werror")
add_test(NAME MacSkinTypeCheck.RefusesAMisspeltSelector
  COMMAND ${OSTREL_OBJC_CHECKER} ${OSTREL_OBJC_CHECK_FLAGS} ${seeded}/MisspeltSelector.mm)
set_tests_properties(MacSkinTypeCheck.RefusesAMisspeltSelector PROPERTIES
  PASS_REGULAR_EXPRESSION "error: no visible @interface for 'CMIOExtensionStream' declares the selector 'consumeSampleBufferFromClient:completionHandle:'")
