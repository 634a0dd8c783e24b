# The tunnel session runtime, the pacing profiles and the transport's wait on
# several channels.
set(RT ${CMAKE_CURRENT_SOURCE_DIR}/runtime)

add_executable(runtime_peerlink_wait_test ${RT}/peerlink_wait_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/test_identity.cpp)
target_include_directories(runtime_peerlink_wait_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/transport ${CMAKE_SOURCE_DIR}/transport/src)
target_link_libraries(runtime_peerlink_wait_test PRIVATE PeerLink_API GTest::gtest_main
  OpenSSL::SSL OpenSSL::Crypto Threads::Threads qx_warnings)
gtest_discover_tests(runtime_peerlink_wait_test PROPERTIES LABELS "transport;concurrency"
  TIMEOUT 120 DISCOVERY_TIMEOUT 60)

# POSIX sockets in the test itself: not in the Windows build.
if(NOT WIN32)
  qx_core_test(runtime_device_profile_test SOURCES ${RT}/device_profile_test.cpp
    LIBS OpenSSL::Crypto LABELS unit concurrency)
endif()
