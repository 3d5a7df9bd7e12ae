# Faults in the middle of personalisation, end to end: the carrier leaving
# the reader and pcscd dying while the picture is written, then the online
# and offline checks of the half-written carrier and its repair.
# Ports: see docs/ARCHITECTURE.md, "vpcd port registry".
if(SEAL_BUILD_TESTS AND TARGET PellDll_Decard)
  seal_test(kwfault_e2e_tests
    SOURCES tests/kwfault_e2e_test.cpp
    LIBS KwApi pell_interface testbed_sealservers testbed_vpcd testbed_cards PkgConfig::PCSC
    LABELS e2e
    WRAPPER $<TARGET_FILE:pcscd_harness> --vpcd kwf:36140 --)
  add_dependencies(kwfault_e2e_tests pcscd_harness PellDll_Decard)
endif()
