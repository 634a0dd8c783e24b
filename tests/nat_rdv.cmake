# The rendezvous (transport/src/nat/pl_rendezvous.*, pl_signal.*): codec,
# signature and settings tests, and tests against real nats-server
# processes the tests start (a 3-node cluster with TLS and per-user
# permissions, on free loopback ports). Label transport. Skipped where the
# part is not built (Windows, no libnats).
if(NOT TARGET pl_rendezvous)
  return()
endif()
find_package(nlohmann_json 3 REQUIRED)  # found already when pl_rendezvous was made
set(QX_NAT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/nat)
# The broker tests need nats-server (Debian's, in /usr/sbin) and the
# openssl command (the throwaway CA).
find_program(QX_NATS_SERVER nats-server PATHS /usr/sbin)
find_program(QX_OPENSSL_CLI openssl)
# What every program here compiles in: the transport's platform layer (the
# part calls it; the transport library provides it when linked there), the
# cluster fixture and the test identities.
add_library(qx_rdv_fixture STATIC
  ${QX_NAT_TEST_DIR}/rdv_cluster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport/test_identity.cpp)
target_include_directories(qx_rdv_fixture PUBLIC ${QX_NAT_TEST_DIR} ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/transport ${CMAKE_SOURCE_DIR}/transport/src)
target_compile_definitions(qx_rdv_fixture PRIVATE RDV_NATS_SERVER="${QX_NATS_SERVER}")
target_link_libraries(qx_rdv_fixture PUBLIC pl_rendezvous OpenSSL::Crypto Threads::Threads
  PRIVATE qx_warnings)

set(QX_RDV_OS ${CMAKE_SOURCE_DIR}/transport/src/pl_os_posix.cpp)

add_executable(nat_rdv_unit_test ${QX_NAT_TEST_DIR}/rdv_unit_test.cpp ${QX_RDV_OS})
target_link_libraries(nat_rdv_unit_test PRIVATE qx_rdv_fixture nlohmann_json::nlohmann_json
  GTest::gtest_main qx_warnings)
qx_discover(nat_rdv_unit_test LABELS transport unit)

# Fuzz target rdv_answer (scripts/fuzz.sh): the reply check, the answer and
# the offer decoders. Its harness function lives in reliability.cmake, read
# after this file: the call waits for the end of the directory.
function(qx_nat_rdv_fuzz)
  qx_fuzz_harness(rdv_answer
    SOURCES ${QX_NAT_TEST_DIR}/fuzz_rdv_answer.cpp ${QX_RDV_OS}
    LIBS pl_rendezvous OpenSSL::Crypto
    FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/transport/src/nat/pl_signal.cpp
    FUZZ_LIBS OpenSSL::Crypto
    INCLUDES ${CMAKE_SOURCE_DIR}/transport/src/nat ${CMAKE_SOURCE_DIR}/transport/src)
endfunction()
cmake_language(DEFER CALL qx_nat_rdv_fuzz)

if(NOT QX_NATS_SERVER OR NOT QX_OPENSSL_CLI)
  message(STATUS "rendezvous: nats-server or openssl not found: broker tests not registered")
  return()
endif()
add_executable(rdv_device ${QX_NAT_TEST_DIR}/rdv_device.cpp ${QX_RDV_OS})
target_link_libraries(rdv_device PRIVATE qx_rdv_fixture qx_warnings)
add_executable(nat_rdv_broker_test ${QX_NAT_TEST_DIR}/rdv_broker_test.cpp ${QX_RDV_OS})
target_compile_definitions(nat_rdv_broker_test PRIVATE RDV_DEVICE_BIN="$<TARGET_FILE:rdv_device>")
target_link_libraries(nat_rdv_broker_test PRIVATE qx_rdv_fixture GTest::gtest_main qx_warnings)
add_dependencies(nat_rdv_broker_test rdv_device)
qx_discover(nat_rdv_broker_test LABELS transport)
