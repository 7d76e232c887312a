# Helpers shared by every library of the project.

# portwell_typelib: type libraries of the Windows build.
include(${CMAKE_CURRENT_LIST_DIR}/PortwellTypeLib.cmake)

# portwell_library(NAME <target> [SHARED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static (or shared) library whose folder is its public include folder.
function(portwell_library)
  cmake_parse_arguments(PW "SHARED" "NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(PW_SHARED)
    add_library(${PW_NAME} SHARED ${PW_SOURCES})
  else()
    add_library(${PW_NAME} STATIC ${PW_SOURCES})
  endif()
  target_include_directories(${PW_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${PW_NAME} PUBLIC ${PW_PUBLIC_LIBS} PRIVATE ${PW_PRIVATE_LIBS})
endfunction()

# portwell_no_undefined(<target>)
# A shared library must resolve every symbol it uses at link time. Not under
# clang's sanitizers: clang links their runtime into executables only, so a
# shared library's calls into it stay open until the program loads it.
function(portwell_no_undefined target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (PORTWELL_SANITIZE OR CMAKE_CXX_FLAGS MATCHES "-fsanitize"))
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# portwell_test(NAME <exe> SOURCES ... LIBS ... [LABELS unit|e2e] [NO_DISCOVER] [ENV k=v ...]
#               [LOCK <resource>])
# A GoogleTest program registered with CTest, each test case as its own CTest test.
# Tests with the same LOCK never run at the same time.
function(portwell_test)
  if(NOT PORTWELL_TESTS)
    return()
  endif()
  cmake_parse_arguments(PW "NO_DISCOVER;SERIAL" "NAME;LOCK" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT PW_LABELS)
    set(PW_LABELS unit)
  endif()
  add_executable(${PW_NAME} ${PW_SOURCES})
  # Exported symbols let stack traces and dumps name the test's own functions.
  set_target_properties(${PW_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests ENABLE_EXPORTS ON)
  target_link_libraries(${PW_NAME} PRIVATE ${PW_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # The test helpers that tests of every folder share, and the layer's
  # header-only pieces they use.
  target_include_directories(${PW_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/libs/core/test)
  target_include_directories(${PW_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/libs/platform)
  # PORTWELL_EXE_SUFFIX: the end of a program's file name (".exe" on Windows).
  target_compile_definitions(${PW_NAME} PRIVATE
    PORTWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PORTWELL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    PORTWELL_STAGE_DIR="${PORTWELL_STAGE_DIR}"
    PORTWELL_EXE_SUFFIX="${CMAKE_EXECUTABLE_SUFFIX}")
  set(_props LABELS "${PW_LABELS}")
  if(PW_ENV)
    list(APPEND _props ENVIRONMENT "${PW_ENV}")
  endif()
  if(PW_SERIAL)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  if(PW_LOCK)
    list(APPEND _props RESOURCE_LOCK ${PW_LOCK})
  endif()
  if(PW_NO_DISCOVER)
    add_test(NAME ${PW_NAME} COMMAND ${PW_NAME})
    set_tests_properties(${PW_NAME} PROPERTIES ${_props})
  else()
    gtest_discover_tests(${PW_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
  endif()
endfunction()

# portwell_folder_tests(TESTS <name> ... LIBS ... [INCLUDES ...] [LABELS ...]
#                       [DEFINITIONS ...] [OPTIONS ...] [LOCK <resource>])
# One test program per name, each built from test/<name>.cpp of the calling
# folder, so that each builds and fails on its own. INCLUDES, DEFINITIONS,
# OPTIONS and LOCK apply to every program of the call.
function(portwell_folder_tests)
  if(NOT PORTWELL_TESTS)
    return()
  endif()
  cmake_parse_arguments(PW "" "LOCK" "TESTS;LIBS;INCLUDES;LABELS;DEFINITIONS;OPTIONS" ${ARGN})
  # Without LABELS, portwell_test gives each program its default label.
  foreach(name IN LISTS PW_TESTS)
    portwell_test(NAME ${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test/${name}.cpp
      LIBS ${PW_LIBS} LABELS ${PW_LABELS} LOCK ${PW_LOCK})
    if(PW_INCLUDES)
      target_include_directories(${name} PRIVATE ${PW_INCLUDES})
    endif()
    if(PW_DEFINITIONS)
      target_compile_definitions(${name} PRIVATE ${PW_DEFINITIONS})
    endif()
    if(PW_OPTIONS)
      target_compile_options(${name} PRIVATE ${PW_OPTIONS})
    endif()
  endforeach()
endfunction()

# portwell_bench(NAME <exe> SOURCES ... LIBS ...)
function(portwell_bench)
  if(NOT PORTWELL_BENCH)
    return()
  endif()
  cmake_parse_arguments(PW "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${PW_NAME} ${PW_SOURCES})
  set_target_properties(${PW_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${PW_NAME} PRIVATE ${PW_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, in
# name order, so that tools, benchmarks and end-to-end tests stay independent.
function(portwell_add_subfolders)
  file(GLOB _children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(child IN LISTS _children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
