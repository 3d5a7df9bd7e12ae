# libKwApi.so (target KwApi): the KW_* exports over the flows, and the
# verification flows.

# The standard PC/SC reader road over libQuorSeal.so (linked; its names are
# bound under the version node QUORSEAL_1), the PNG checks and the
# smart-card service check it shares with the other flows.
seal_module(kwapi_standard
  SOURCES src/kwflows/standard_road.cpp src/kwflows/png_check.cpp src/kwflows/service_check.cpp
  PUBLIC_LIBS kwapi_core cardaccess_common QuorSeal
  PRIVATE_LIBS OpenSSL::Crypto ZLIB::ZLIB)

# Online verification and the offline check on dedicated readers.
seal_module(kwapi_verify
  SOURCES src/kwflows/verify.cpp
  PUBLIC_LIBS kwapi_pell kwapi_standard
  PRIVATE_LIBS OpenSSL::Crypto ZLIB::ZLIB)

# Linking seal_crashdump installs the crash-dump handler when the library loads.
seal_shared_library(KwApi
  OUTPUT_NAME KwApi
  SOURCES src/exports/exports.cpp
  VERSION_SCRIPT libKwApi.map
  LIBS kwapi_verify kwapi_cardops kwapi_personalize kwapi_standard kwapi_core kwapi_pell seal_crashdump TriLog)

if(SEAL_BUILD_TESTS)
  # The frame: error texts, and a load without any reader or pcscd.
  seal_test(kwapi_frame_tests
    SOURCES tests/kwapi_frame_test.cpp tests/kwapi_header_c.c
    LIBS pell_interface TriLog ${CMAKE_DL_LIBS})
  target_include_directories(kwapi_frame_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_definitions(kwapi_frame_tests PRIVATE KWAPI_FILE="$<TARGET_FILE:KwApi>")
  add_dependencies(kwapi_frame_tests KwApi)

  # The flows over a scripted reader table and server.
  seal_test(kwapi_verify_tests
    SOURCES tests/kwapi_verify_test.cpp tests/sim_servers.cpp tests/png_check_test.cpp
    LIBS kwapi_verify testbed_sessionkey PkgConfig::JSONCPP OpenSSL::Crypto ZLIB::ZLIB)
  if(TARGET PellDll_Decard)
    add_dependencies(kwapi_frame_tests PellDll_Decard)
  endif()
endif()

# End to end: libKwApi.so -> libPellDll.so -> the Decard driver -> pcscd ->
# vpcd -> the PSAM and seal-chip engines; the simulated servers on loopback.
# Ports: see docs/ARCHITECTURE.md, "vpcd port registry".
if(SEAL_BUILD_TESTS AND TARGET PellDll_Decard)
  seal_test(kwapi_verify_e2e_tests
    SOURCES tests/kwapi_verify_e2e_test.cpp
    LIBS KwApi pell_interface testbed_sealservers testbed_vpcd testbed_cards testbed_sessionkey TriLog
    LABELS e2e
    WRAPPER $<TARGET_FILE:pcscd_harness> --vpcd kwva:36100 --vpcd kwvb:36102 --)
  add_dependencies(kwapi_verify_e2e_tests pcscd_harness PellDll_Decard)

  # The standard PC/SC road: libKwApi.so -> libQuorSeal.so -> pcscd -> vpcd
  # -> the seal carrier engine (two readers on one entry).
  seal_test(kwapi_standard_e2e_tests
    SOURCES tests/kwapi_standard_e2e_test.cpp
    LIBS KwApi QuorSeal testbed_sealservers testbed_vpcd testbed_cards testbed_sessionkey TriLog ZLIB::ZLIB
    LABELS e2e
    WRAPPER $<TARGET_FILE:pcscd_harness> --vpcd kwst:36212 --)
  add_dependencies(kwapi_standard_e2e_tests pcscd_harness PellDll_Decard)
endif()
