# QUIC sessions over UDP on loopback (transport/src/nat/pl_quic.*): needs
# ngtcp2 1.x and GnuTLS (pl_quic is not built without them, nor on Windows).
if(NOT TARGET pl_quic)
  return()
endif()
add_executable(nat_quic_test
  ${CMAKE_CURRENT_LIST_DIR}/nat/quic_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport/test_identity.cpp)
target_include_directories(nat_quic_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/transport)
target_link_libraries(nat_quic_test PRIVATE pl_quic GTest::gtest_main OpenSSL::Crypto
  Threads::Threads qx_warnings)
# concurrency too: the TSan pass of scripts/test.sh runs that label.
qx_discover(nat_quic_test LABELS transport concurrency)
