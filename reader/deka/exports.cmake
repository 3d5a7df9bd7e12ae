# libPellDll_Deka.so: the reader-interface exports over the Deka layers.
seal_module(deka_driver
  SOURCES
    exports/src/frame.cpp
    exports/src/reader_ops.cpp
    exports/src/psam_ops.cpp
    exports/src/card_ops.cpp
    exports/src/key_commands.cpp
  PUBLIC_LIBS deka_core pell_interface)
target_include_directories(deka_driver PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/exports/src)

pkg_check_modules(HIDAPI_HIDRAW IMPORTED_TARGET hidapi-hidraw)
if(HIDAPI_HIDRAW_FOUND)
  seal_shared_library(PellDll_Deka
    SOURCES exports/src/exports.cpp
    VERSION_SCRIPT exports/libPellDll_Deka.map
    OUTPUT_NAME PellDll_Deka
    LIBS deka_driver PkgConfig::HIDAPI_HIDRAW
    INSTALL)
endif()

if(SEAL_BUILD_TESTS)
  # The same library over the simulated HID bus, in a folder of its own so
  # it never stands in for the deliverable.
  seal_shared_library(PellDll_Deka_sim
    SOURCES exports/src/exports.cpp
    VERSION_SCRIPT exports/libPellDll_Deka.map
    OUTPUT_NAME PellDll_Deka
    # fakehid after deka_core, whose hid_* calls it answers: a shared library
    # met before the archive that needs it does not count under --as-needed.
    LIBS deka_driver deka_core fakehid)
  set_target_properties(PellDll_Deka_sim PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/simhid)

  seal_test(deka_driver_tests
    SOURCES
      exports/tests/frame_test.cpp
      exports/tests/psam_test.cpp
      exports/tests/card_test.cpp
      exports/tests/library_test.cpp
      exports/tests/engine_forms_test.cpp
    LIBS deka_driver fakehid testbed_cards testbed_sessionkey ${CMAKE_DL_LIBS})
  target_compile_definitions(deka_driver_tests PRIVATE DEKA_SIM_LIBRARY="$<TARGET_FILE:PellDll_Deka_sim>")
  add_dependencies(deka_driver_tests PellDll_Deka_sim)
endif()

# With the dispatcher, which its folder adds after this one.
function(deka_dispatch_tests dir)
  if(NOT SEAL_BUILD_TESTS OR NOT TARGET PellDll)
    return()
  endif()
  set(decard "")
  if(TARGET PellDll_Decard)
    set(decard "$<TARGET_FILE:PellDll_Decard>")
  endif()
  seal_test(deka_dispatch_tests
    SOURCES ${dir}/exports/tests/dispatch_test.cpp
    LIBS deka_driver fakehid testbed_cards testbed_sessionkey TriLog ${CMAKE_DL_LIBS})
  target_compile_definitions(deka_dispatch_tests PRIVATE
    DEKA_SIM_LIBRARY="$<TARGET_FILE:PellDll_Deka_sim>" PELLDLL_FILE="$<TARGET_FILE:PellDll>"
    DECARD_FILE="${decard}")
  add_dependencies(deka_dispatch_tests PellDll_Deka_sim PellDll)
  if(TARGET PellDll_Decard)
    add_dependencies(deka_dispatch_tests PellDll_Decard)
  endif()

  # Ports: see docs/ARCHITECTURE.md, "vpcd port registry".
  if(TARGET PellDll_Decard AND TARGET pcscd_harness)
    seal_test(deka_cross_tests
      SOURCES ${dir}/exports/tests/cross_test.cpp
      LIBS deka_driver fakehid testbed_cards testbed_sessionkey testbed_vpcd TriLog ${CMAKE_DL_LIBS}
      LABELS e2e
      WRAPPER $<TARGET_FILE:pcscd_harness> --vpcd dekx:36020 --)
    target_compile_definitions(deka_cross_tests PRIVATE
      DEKA_SIM_LIBRARY="$<TARGET_FILE:PellDll_Deka_sim>" PELLDLL_FILE="$<TARGET_FILE:PellDll>"
      DECARD_FILE="$<TARGET_FILE:PellDll_Decard>")
    add_dependencies(deka_cross_tests PellDll_Deka_sim PellDll PellDll_Decard pcscd_harness)
  endif()
endfunction()
cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL deka_dispatch_tests \"${CMAKE_CURRENT_SOURCE_DIR}\")")

# The reader-interface contract that the Decard driver's folder defines runs
# on this driver too, through its own rig on the simulated HID bus.
if(TARGET pelldecard_contract_tests)
  target_link_libraries(pelldecard_contract_tests PRIVATE fakehid)
  target_compile_definitions(pelldecard_contract_tests PRIVATE
    DEKA_DRIVER_PATH="$<TARGET_FILE:PellDll_Deka_sim>")
  add_dependencies(pelldecard_contract_tests PellDll_Deka_sim)
endif()
