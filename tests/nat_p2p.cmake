# The session API over both paths (TCP, and by DID through a real broker,
# ICE and QUIC), one process as client and device (tests/nat/p2p_api_test.cpp).
# Needs the peer-to-peer path in the transport and nats-server.
if(NOT TARGET pl_quic OR NOT TARGET pl_ice OR NOT TARGET pl_rendezvous)
  return()
endif()
find_program(QX_NATS_SERVER nats-server PATHS /usr/sbin)
find_program(QX_OPENSSL_CLI openssl)
if(NOT QX_NATS_SERVER OR NOT QX_OPENSSL_CLI)
  return()
endif()
add_executable(nat_p2p_api_test ${CMAKE_CURRENT_LIST_DIR}/nat/p2p_api_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nat/rdv_cluster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport/test_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nat/p2p_tsan_suppressions.cpp)
set_target_properties(nat_p2p_api_test PROPERTIES ENABLE_EXPORTS ON)  # p2p_tsan_suppressions.cpp
target_include_directories(nat_p2p_api_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/nat
  ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/transport)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/nat/rdv_cluster.cpp TARGET_DIRECTORY
  nat_p2p_api_test PROPERTIES COMPILE_DEFINITIONS RDV_NATS_SERVER="${QX_NATS_SERVER}")
target_link_libraries(nat_p2p_api_test PRIVATE PeerLink_API GTest::gtest_main OpenSSL::Crypto
  Threads::Threads qx_warnings)
qx_discover(nat_p2p_api_test LABELS transport)

# The real programs by DID (tests/nat/test_p2p_tunnel.py): a broker cluster
# from rdv_cluster_tool, P2PTunnelServer with broker settings, and
# P2PTunnelAgent whose directory names the device "DID p2p FINGERPRINT".
add_executable(rdv_cluster_tool ${CMAKE_CURRENT_LIST_DIR}/nat/rdv_cluster_tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nat/rdv_cluster.cpp)
target_include_directories(rdv_cluster_tool PRIVATE ${CMAKE_CURRENT_LIST_DIR}/nat
  ${CMAKE_CURRENT_LIST_DIR})
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/nat/rdv_cluster.cpp TARGET_DIRECTORY
  rdv_cluster_tool PROPERTIES COMPILE_DEFINITIONS RDV_NATS_SERVER="${QX_NATS_SERVER}")
target_link_libraries(rdv_cluster_tool PRIVATE Threads::Threads qx_warnings)
if(COMMAND qx_e2e)
  qx_e2e(p2p_tunnel test_p2p_tunnel.py)
endif()
