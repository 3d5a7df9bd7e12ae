# Personalisation: issuing a seal onto a blank carrier on a dedicated
# personalisation reader, over the linked libPellDll.so.
seal_module(kwapi_personalize
  SOURCES src/kwflows/personalize.cpp
  PUBLIC_LIBS kwapi_pell
  PRIVATE_LIBS seal_sealpic seal_zip OpenSSL::Crypto TriLog)

seal_test(kwperso_tests
  SOURCES tests/kwperso_test.cpp
  LIBS kwapi_personalize)

# End to end: the flow (and KW_SealPersonalize of libKwApi.so) through libPellDll.so and the Decard driver over the
# PSAM and seal-chip engines on vpcd, the simulated servers on loopback HTTP.
# Ports: see docs/ARCHITECTURE.md, "vpcd port registry".
if(SEAL_BUILD_TESTS AND TARGET PellDll_Decard)
  seal_test(kwperso_e2e_tests
    SOURCES tests/kwperso_e2e_test.cpp
    LIBS kwapi_personalize KwApi seal_sealpic testbed_sealservers testbed_vpcd testbed_cards
    LABELS e2e
    WRAPPER $<TARGET_FILE:pcscd_harness> --vpcd kwp:36110 --vpcd kwq:36112 --)
  add_dependencies(kwperso_e2e_tests pcscd_harness PellDll_Decard KwApi)
endif()
