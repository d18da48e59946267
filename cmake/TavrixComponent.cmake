# The launcher of test programs that start peer discovery: each run (the test listing included)
# goes into a network namespace of its own with loopback as its only interface.
set(TAVRIX_NETNS_RUN ${CMAKE_CURRENT_LIST_DIR}/../tests/netns-run)

# tavrix_component(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>]
#                  [TEST_DEFINITIONS <definitions...>] [NETNS_TESTS <stems...>])
#
# Declares the library tavrix_<name> (alias tavrix::<name>; static, or shared with
# TAVRIX_SHARED_LIBS) from src/**/*.cpp with its public headers in include/, and, when tests are
# on, one test program per tests/*_test.cpp file (tavrix_<name>_<stem>) registered with CTest.
# Other .cpp files in tests/ are shared test helpers, built once into a static library that each
# of them links. TEST_DEFINITIONS are compile definitions of the tests only.
# The programs named in NETNS_TESTS (by stem, e.g. node_run_test) run through netns-run.
function(tavrix_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_DEFINITIONS;NETNS_TESTS"
    ${ARGN})
  set(target tavrix_${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} ${TAVRIX_LIBRARY_TYPE} ${sources})
  add_library(tavrix::${name} ALIAS ${target})
  target_include_directories(${target}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})

  file(GLOB test_mains CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  list(REMOVE_ITEM test_support ${test_mains} "")
  if(TAVRIX_BUILD_TESTS AND test_mains)
    # The shared helpers are built once, as a small static library, not once per test program.
    set(support_target)
    if(test_support)
      set(support_target ${target}_test_support)
      add_library(${support_target} STATIC ${test_support})
      target_include_directories(${support_target} PUBLIC
        ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${support_target} PUBLIC ${target} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS}
        tavrix::testing GTest::gtest GTest::gmock)
      target_compile_definitions(${support_target} PUBLIC ${ARG_TEST_DEFINITIONS})
    endif()
    foreach(test_main IN LISTS test_mains)
      get_filename_component(stem ${test_main} NAME_WE)
      set(test_target tavrix_${name}_${stem})
      add_executable(${test_target} ${test_main})
      target_include_directories(${test_target} PRIVATE
        ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${test_target} PRIVATE ${support_target} ${target} ${ARG_PRIVATE_DEPS}
        ${ARG_TEST_DEPS} tavrix::testing GTest::gtest_main GTest::gmock)
      target_compile_definitions(${test_target} PRIVATE ${ARG_TEST_DEFINITIONS})
      if(stem IN_LIST ARG_NETNS_TESTS)
        set_target_properties(${test_target} PROPERTIES CROSSCOMPILING_EMULATOR ${TAVRIX_NETNS_RUN})
      endif()
      gtest_discover_tests(${test_target}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES LABELS ${name})
    endforeach()
  endif()
endfunction()

# tavrix_test_programs(<prefix> LABEL <label> [LIBS <targets...>] [INCLUDES <folders...>]
#                      [DEFINITIONS <definitions...>] [DEPENDS <targets...>]
#                      [NETNS_TESTS <stems...>])
#
# For programs outside components/ (the apps): one GoogleTest program per tests/*_test.cpp of the
# calling folder, named <prefix>_<stem> and registered with CTest under <label>. DEPENDS names
# programs the tests start, built before them. NETNS_TESTS as for tavrix_component.
function(tavrix_test_programs prefix)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS;INCLUDES;DEFINITIONS;DEPENDS;NETNS_TESTS" ${ARGN})
  if(NOT TAVRIX_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_mains CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(test_main IN LISTS test_mains)
    get_filename_component(stem ${test_main} NAME_WE)
    set(test_target ${prefix}_${stem})
    add_executable(${test_target} ${test_main})
    target_include_directories(${test_target} PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR}/tests ${ARG_INCLUDES})
    target_link_libraries(${test_target} PRIVATE ${ARG_LIBS}
      tavrix::testing GTest::gtest_main GTest::gmock)
    target_compile_definitions(${test_target} PRIVATE ${ARG_DEFINITIONS})
    if(ARG_DEPENDS)
      add_dependencies(${test_target} ${ARG_DEPENDS})
    endif()
    if(stem IN_LIST ARG_NETNS_TESTS)
      set_target_properties(${test_target} PROPERTIES CROSSCOMPILING_EMULATOR ${TAVRIX_NETNS_RUN})
    endif()
    gtest_discover_tests(${test_target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS ${ARG_LABEL})
  endforeach()
endfunction()
