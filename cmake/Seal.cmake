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

# GCC 12 reports some warnings inside libstdc++ that are false positives of
# its optimiser (they appear from -O1 up, never at -O0). The files that meet
# one are listed, each with the spot and the bug, in
# cmake/gcc12_false_positives.cmake, which the top-level file includes after
# every component. Only those files lose only that warning, only with GCC 12
# and only in optimised builds; every other compiler keeps it.
# seal_gcc12_false_positive(WARNINGS <warning>... FILES <file from the source root>...)
function(seal_gcc12_false_positive)
  cmake_parse_arguments(A "" "" "WARNINGS;FILES" ${ARGN})
  if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
          AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
    return()
  endif()
  # A source's options belong to the folder that compiles it, which need not
  # be its own (tests share files), so the option goes into every folder.
  set(dirs ${CMAKE_SOURCE_DIR})
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subs})
    list(APPEND pending ${subs})
  endwhile()
  set(options "")
  foreach(warning IN LISTS A_WARNINGS)
    list(APPEND options $<$<NOT:$<CONFIG:Debug>>:-Wno-${warning}>)
  endforeach()
  foreach(file IN LISTS A_FILES)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${file})
      message(FATAL_ERROR "seal_gcc12_false_positive: no file ${file}")
    endif()
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/${file} DIRECTORY ${dirs} APPEND PROPERTY COMPILE_OPTIONS ${options})
  endforeach()
endfunction()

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
# seal_shared_library(name SOURCES ... VERSION_SCRIPT file [LIBS ...] [OUTPUT_NAME n]
#                     [INSTALL] [PUBLIC_HEADERS h... [HEADER_DIR dir]] [PKG_CONFIG "description"])
# INSTALL installs the library (see seal_install_library); PUBLIC_HEADERS
# (paths inside HEADER_DIR, default the folder's include/) and PKG_CONFIG
# (an <output name>.pc for applications) imply it.
function(seal_shared_library name)
  cmake_parse_arguments(A "INSTALL" "VERSION_SCRIPT;OUTPUT_NAME;HEADER_DIR;PKG_CONFIG" "SOURCES;LIBS;DEFINES;PUBLIC_HEADERS"
    ${ARGN})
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
  if(A_INSTALL OR A_PUBLIC_HEADERS OR A_PKG_CONFIG)
    seal_install_library(${name})
  endif()
  if(A_PUBLIC_HEADERS)
    if(NOT A_HEADER_DIR)
      set(A_HEADER_DIR ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    seal_public_headers(${name} ${A_HEADER_DIR} ${A_PUBLIC_HEADERS})
  endif()
  if(A_PKG_CONFIG)
    seal_pkg_config(${name} "${A_PKG_CONFIG}")
  endif()
endfunction()

# Installation. The deliverables go side by side into one library folder and
# find each other there: each installed library and program carries a
# RUNPATH relative to itself ($ORIGIN), and the dispatcher loads its drivers
# from its own folder. Test doubles and test peers are never installed.
include(GNUInstallDirs)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_BINDIR})
  set(SEAL_PROGRAM_INSTALL_RPATH ${CMAKE_INSTALL_FULL_LIBDIR})
else()
  file(RELATIVE_PATH seal_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set(SEAL_PROGRAM_INSTALL_RPATH "$ORIGIN/${seal_bin_to_lib}")
endif()

function(seal_install_library name)
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# Installs public headers (paths inside include_dir) under the include
# folder, and proves at build time that each compiles on its own as C with
# only include_dir, and leaves none of the internal calling-convention words
# defined in its caller.
# seal_public_headers(target include_dir header...)
function(seal_public_headers target include_dir)
  set(checks "")
  foreach(header IN LISTS ARGN)
    if(NOT EXISTS ${include_dir}/${header})
      message(FATAL_ERROR "seal_public_headers(${target}): no ${include_dir}/${header}")
    endif()
    get_filename_component(sub ${header} DIRECTORY)
    install(FILES ${include_dir}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${sub})
    string(MAKE_C_IDENTIFIER ${header} id)
    set(check ${CMAKE_CURRENT_BINARY_DIR}/header_c/${id}.c)
    file(GENERATE OUTPUT ${check} CONTENT "/* Generated: ${header} on its own, as C. */
#include \"${header}\"
#if defined(WINAPI) || defined(CALLBACK) || defined(SEAL_STDCALL) || defined(SEAL_CDECL) || defined(SEAL_EXPORT)
#error \"${header} leaves an internal calling-convention word defined in its caller\"
#endif
int seal_header_c_${id}; /* ISO C wants one declaration */
")
    list(APPEND checks ${check})
  endforeach()
  add_library(${target}_headers_c OBJECT ${checks})
  set_target_properties(${target}_headers_c PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_include_directories(${target}_headers_c PRIVATE ${include_dir})
  target_compile_options(${target}_headers_c PRIVATE ${SEAL_WARNINGS} -Wpedantic)
endfunction()

# <output name>.pc for applications that link the library, relocatable (the
# prefix is found from the file's own folder), so `cmake --install --prefix`
# may put the tree anywhere.
function(seal_pkg_config target description)
  get_target_property(lib ${target} OUTPUT_NAME)
  if(NOT lib)
    set(lib ${target})
  endif()
  set(pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  foreach(var IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${var}})
      set(${var} ${CMAKE_INSTALL_${var}})
    else()
      set(${var} "\${prefix}/${CMAKE_INSTALL_${var}}")
    endif()
  endforeach()
  if(IS_ABSOLUTE ${pcdir})
    set(prefix ${CMAKE_INSTALL_PREFIX})
  else()
    file(RELATIVE_PATH up /prefix/${pcdir} /prefix)
    string(REGEX REPLACE "/$" "" up ${up})
    set(prefix "\${pcfiledir}/${up}")
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/pkgconfig/${lib}.pc CONTENT "prefix=${prefix}
libdir=${LIBDIR}
includedir=${INCLUDEDIR}

Name: ${lib}
Description: ${description}
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -l${lib}
Cflags: -I\${includedir}
")
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${pcdir})
endfunction()

# Program. INSTALL puts it into the program folder, finding the installed
# libraries from there.
# seal_program(name SOURCES ... [LIBS ...] [INSTALL])
function(seal_program name)
  cmake_parse_arguments(A "INSTALL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${SEAL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(A_INSTALL)
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "${SEAL_PROGRAM_INSTALL_RPATH}")
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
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
