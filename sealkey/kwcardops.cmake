# The UID, revocation, clearing and card-information flows over the linked
# dispatcher, and the smart-card service check.
seal_module(kwapi_cardops
  SOURCES src/kwflows/card_ops.cpp
  PUBLIC_LIBS kwapi_pell cardaccess_common kwapi_standard
  PRIVATE_LIBS OpenSSL::Crypto)

# Ports: see docs/ARCHITECTURE.md, "vpcd port registry".
if(SEAL_BUILD_TESTS AND TARGET PellDll_Decard)
  seal_test(kwcardops_e2e_tests
    SOURCES tests/kwcardops_e2e_test.cpp
    LIBS kwapi_cardops testbed_sealservers testbed_vpcd testbed_cards testbed_sessionkey
    LABELS e2e
    WRAPPER $<TARGET_FILE:pcscd_harness> --vpcd kwcoA:36120 --vpcd kwcoB:36122 --)
  add_dependencies(kwcardops_e2e_tests pcscd_harness PellDll_Decard)
endif()

if(SEAL_BUILD_TESTS)
  seal_test(kwcardops_flows_tests
    SOURCES tests/kwcardops_flows_test.cpp tests/fake_reader_table.cpp
    LIBS kwapi_cardops testbed_cards TriLog
    LABELS unit)
  target_include_directories(kwcardops_flows_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)

  # Stands in for the service starter; the tests copy it into a folder of their own.
  seal_program(kwcardops_start_service SOURCES tests/kwcardops_start_service.cpp)
  seal_test(kwcardops_service_tests
    SOURCES tests/kwcardops_service_test.cpp
    LIBS kwapi_cardops cardaccess_fake_pcsc
    LABELS unit)
  target_compile_definitions(kwcardops_service_tests
    PRIVATE KWCO_STARTER_PROGRAM="$<TARGET_FILE:kwcardops_start_service>")
  add_dependencies(kwcardops_service_tests kwcardops_start_service)
endif()

# The same flows through the exports of libKwApi.so.
if(SEAL_BUILD_TESTS AND TARGET PellDll_Decard AND TARGET KwApi)
  seal_test(kwcardops_api_e2e_tests
    SOURCES tests/kwcardops_api_e2e_test.cpp
    LIBS KwApi pell_interface testbed_sealservers testbed_vpcd testbed_cards testbed_sessionkey ${CMAKE_DL_LIBS}
    LABELS e2e
    WRAPPER $<TARGET_FILE:pcscd_harness> --vpcd kwcoC:36124 --)
  add_dependencies(kwcardops_api_e2e_tests pcscd_harness PellDll_Decard)
endif()
