# The TURN credential service (credentials/): its rules without a broker
# (label unit), and the real program against a TLS nats-server and coturn
# the test starts (tests/credentials/test_credentials.py, label e2e).
# Only where the program is built (not on Windows, libnats found).
if(NOT TARGET P2PTurnCredentials)
  return()
endif()
set(QX_CRED_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/credentials)

add_executable(cred_unit_test ${QX_CRED_TEST_DIR}/cred_unit_test.cpp ${QX_CRED_PLATFORM_SOURCE})
target_link_libraries(cred_unit_test PRIVATE qx_cred_core nlohmann_json::nlohmann_json
  GTest::gtest_main qx_warnings)
qx_discover(cred_unit_test LABELS unit)

# A broker user asking for credentials (as a device or client would).
add_executable(cred_ask ${QX_CRED_TEST_DIR}/cred_ask.cpp ${QX_CRED_PLATFORM_SOURCE})
target_link_libraries(cred_ask PRIVATE pl_rendezvous qx_warnings)

find_package(Python3 COMPONENTS Interpreter)
find_program(QX_NATS_SERVER nats-server PATHS /usr/sbin)
find_program(QX_TURNSERVER turnserver)
find_program(QX_OPENSSL_CLI openssl)
if(NOT Python3_Interpreter_FOUND OR NOT QX_NATS_SERVER OR NOT QX_TURNSERVER OR NOT QX_OPENSSL_CLI)
  message(STATUS "credentials: nats-server, turnserver (coturn) or openssl missing: "
    "the service's end-to-end tests are not registered")
  return()
endif()
# Each case starts its own broker, coturn and services on loopback
# (test_credentials.py says what each checks), on ports of a range of its
# own: 40 a case, 15000-17799 from a hash of the build directory (above the
# TURN tests' 12000-14799, below the TLS tests' 19000-20999), so several
# builds may run the suite at once.
string(MD5 QX_CRED_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${QX_CRED_HASH}" 0 4 QX_CRED_HASH)
math(EXPR QX_CRED_BASE "15000 + (0x${QX_CRED_HASH} % 14) * 200")
set(index 0)
foreach(case coturn permissions replicas reconnect reload)
  math(EXPR base "${QX_CRED_BASE} + ${index} * 40")
  math(EXPR index "${index} + 1")
  add_test(NAME e2e_credentials_${case}
    COMMAND ${Python3_EXECUTABLE} ${QX_CRED_TEST_DIR}/test_credentials.py ${case}
            --bin $<TARGET_FILE_DIR:P2PTurnCredentials> --ask $<TARGET_FILE:cred_ask>
            --nats-server ${QX_NATS_SERVER} --turnserver ${QX_TURNSERVER}
            --work ${CMAKE_BINARY_DIR}/e2e --port-base ${base})
  set_tests_properties(e2e_credentials_${case} PROPERTIES LABELS e2e TIMEOUT 120
    SKIP_RETURN_CODE 77 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endforeach()
