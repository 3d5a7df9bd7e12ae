# Build helpers shared by every component.

set(SEAL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

if(SEAL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(SEAL_TSAN)
  if(SEAL_SANITIZE)
    message(FATAL_ERROR "SEAL_TSAN and SEAL_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Fuzzing gives every target coverage instrumentation, so the fuzz targets see
# the modules and libraries they drive, not only their own file.
if(SEAL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "SEAL_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# Foundation module: a static PIC library compiled into each deliverable.
# seal_module(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [DEFINES ...])
function(seal_module name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;DEFINES" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(A_PUBLIC_LIBS)
    target_link_libraries(${name} ${scope} ${A_PUBLIC_LIBS})
  endif()
  if(A_DEFINES)
    target_compile_definitions(${name} ${scope} ${A_DEFINES})
  endif()
  if(A_SOURCES)
    set_target_properties(${name} PROPERTIES
      POSITION_INDEPENDENT_CODE ON
      CXX_VISIBILITY_PRESET hidden
      C_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_compile_options(${name} PRIVATE ${SEAL_WARNINGS})
    if(A_PRIVATE_LIBS)
      target_link_libraries(${name} PRIVATE ${A_PRIVATE_LIBS})
    endif()
  endif()
endfunction()

# Links a shared library with every symbol resolved, unless clang leaves the
# sanitizer or coverage runtime out of it (it does with either on).
function(seal_no_undefined name)
  if(NOT ((SEAL_SANITIZE OR SEAL_FUZZ) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# Deliverable: a shared library exporting only its C API through a version script.
# seal_shared_library(name SOURCES ... VERSION_SCRIPT file [LIBS ...] [OUTPUT_NAME n])
function(seal_shared_library name)
  cmake_parse_arguments(A "" "VERSION_SCRIPT;OUTPUT_NAME" "SOURCES;LIBS;DEFINES" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_compile_options(${name} PRIVATE ${SEAL_WARNINGS})
  if(A_DEFINES)
    target_compile_definitions(${name} PRIVATE ${A_DEFINES})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(A_VERSION_SCRIPT)
    get_filename_component(vs ${A_VERSION_SCRIPT} ABSOLUTE)
    target_link_options(${name} PRIVATE "-Wl,--version-script=${vs}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${vs})
  endif()
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic-functions)
  seal_no_undefined(${name})
endfunction()

# Program.
# seal_program(name SOURCES ... [LIBS ...])
function(seal_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${SEAL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# GoogleTest program; each test case becomes a ctest test.
# seal_test(name SOURCES ... [LIBS ...] [LABELS unit|e2e] [WRAPPER cmd...] [TIMEOUT s]
#           [ENVIRONMENT VAR=value...])
# WRAPPER runs the test program through another command (for example the
# pcscd harness); discovery then runs through it too.
function(seal_test name)
  if(NOT SEAL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER;ENVIRONMENT" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${SEAL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(A_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${A_WRAPPER}")
  endif()
  set(props LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(A_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()
