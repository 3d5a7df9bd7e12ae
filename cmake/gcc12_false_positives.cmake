# GCC 12's false positives inside libstdc++, per file (see
# seal_gcc12_false_positive in Seal.cmake). Remove a line when its file no
# longer needs it; add one only for a warning that points into libstdc++ on a
# pattern below.

# -Wrestrict: a string literal joined to a temporary std::string
# ("x" + std::to_string(n)) inlines basic_string::_M_replace, where GCC 12
# sees a memcpy of 2^63 bytes at a negative offset that no path takes
# (GCC bug 105329, fixed in later releases).
seal_gcc12_false_positive(WARNINGS restrict FILES
  sealkey/src/kwcore/kwlog.cpp                   # Withheld: "(" + std::to_string(bytes)
  platform/cng/src/cng_registry.cpp              # quoted values, ";"-joined ids
  reader/decard/src/trace.cpp                    # "[" + std::to_string(len)
  reader/deka/src/trace_redaction.cpp            # Withheld: "[" + std::to_string(n)
  modules/net/tests/http_e2e_test.cpp            # "t" + std::to_string(t)
  platform/trilog/tests/trilog_test.cpp          # "[" + std::to_string(tid)
  cardaccess/common/tests/device_watch_test.cpp  # "X" + std::to_string(i)
  reader/decard/tests/e2e_test.cpp               # e2e_fixture.h: ";"-joined reader pairs
  reader/decard/tests/engine_forms_e2e_test.cpp  # e2e_fixture.h, as above
  sealkey/tests/kwapi_verify_e2e_test.cpp        # "v" + std::to_string(i + 1)
  sealkey/tests/kwapi_standard_e2e_test.cpp      # "s" + std::to_string(i + 1)
  sigmora/tests/cert_records_test.cpp            # "1.2.3." + std::to_string(i)
  sigmora/src/server_exchange.cpp)               # "<" + std::to_string(size)

# -Warray-bounds, -Wstringop-overread and -Wstringop-overflow: growing a
# short std::vector<uint8_t> (insert at end(), resize) inlines the moves of
# what it held and of the tail behind the insertion point, which is empty
# there; GCC 12 reports them as reaching past the old buffer on a path no
# call takes (GCC bug 107852 and related reports). All three warnings come
# from those moves; which one a file meets depends on its inlining.
seal_gcc12_false_positive(WARNINGS array-bounds stringop-overread stringop-overflow FILES
  testbed/cards/src/card_helpers.cpp             # message.insert(end, data)
  testbed/cards/src/seal_chip_engine.cpp         # ATS + historical bytes
  testbed/cards/src/seal_card_engine.cpp         # MAC input from the command
  testbed/cards/src/seal_card_keys.cpp           # DER length octets
  testbed/cards/src/id_card_engine.cpp           # MAC input from the command
  testbed/cards/src/id_card_crypto.cpp           # DER length octets
  cardaccess/common/tests/apdu_test.cpp          # expected APDUs
  cardaccess/common/tests/tlv_test.cpp           # expected TLV encodings
  sealkey/tests/fake_reader_table.cpp            # PSAM commands built from the request
  sealkey/tests/png_check_test.cpp               # pictures cut and regrown
  cryptosvc/cng/tests/router.cpp                 # key blob
  cardaccess/idcard/src/card_zun.cpp             # command data + IV
  cardaccess/sealcard/src/card_seal.cpp          # session-key cipher data + IV
  identity/src/signing.cpp                       # DigestInfo prefix + digest
  identity/tests/signing_test.cpp                # DigestInfo prefix + digest
  sigmora/tests/device_test.cpp                  # TLV value appended
  sigmora/tests/e2e_test.cpp)                    # an overlong item regrown

# -Wstringop-overflow, -Warray-bounds and -Wrestrict in our code, all three at
# memcpy(copy, name, n) after n = strnlen(name, kNameField) and
# copy = new char[n + 1]; GCC 12 does not carry strnlen's bound into n, so it
# takes n + 1 for a wrapped 0 and the copy for 2^63 bytes or more, where n is
# at most kNameField (41).
seal_gcc12_false_positive(WARNINGS stringop-overflow array-bounds restrict FILES
  cardaccess/sealcard/src/containers.cpp)        # GetContainerList's name copies

# With the sanitizers and optimisation only (Release or RelWithDebInfo with
# SEAL_SANITIZE=ON), where the instrumentation hides what GCC 12 would
# otherwise prove.
if(SEAL_SANITIZE)
  # -Wmaybe-uninitialized on members libstdc++ sets before any read: the
  # std::function of a state std::regex's compiler moves (GCC bug 105616),
  # and the std::string inside a disengaged std::optional being assigned
  # (GCC bug 80635).
  seal_gcc12_false_positive(WARNINGS maybe-uninitialized FILES
    platform/trilog/tests/trilog_test.cpp          # std::regex of the time stamp
    testbed/servers/tests/seal_servers_test.cpp)   # SealFault::status = "0"
  # -Wstringop-overflow and -Warray-bounds: resize(size() - 1) of a picture
  # that is never empty there; GCC 12 follows the empty case into a memset
  # of 2^64 - 2 bytes and reports it twice (GCC bug 107852).
  seal_gcc12_false_positive(WARNINGS stringop-overflow array-bounds FILES
    modules/sealpic/tests/seal_picture_test.cpp)   # the hostile-header edits
endif()
