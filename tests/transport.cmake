# Transport tests (label: transport). Each test runs in a process of its
# own under ctest; the fixtures also DeInitialize, so the binary can run
# all tests in one process as well.
add_executable(transport_tests
  ${CMAKE_CURRENT_LIST_DIR}/transport/transport_data_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport/transport_session_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport/transport_frame_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport/transport_client_keys_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport/transport_p2p_config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport/test_identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../transport/src/pl_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../transport/src/pl_config.cpp)
# The TLS cases drive raw POSIX sockets (relays, recorders, a listener that
# counts connections); on Windows TLS runs under every other transport test.
# The window cases emulate a long path with a raw peer (not under Wine,
# whose timers would make the path longer than the test means).
if(NOT WIN32)
  target_sources(transport_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/transport/transport_tls_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport/transport_pending_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport/transport_window_test.cpp)
endif()
target_include_directories(transport_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/transport ${CMAKE_CURRENT_LIST_DIR}/../transport/src)
target_link_libraries(transport_tests PRIVATE PeerLink_API GTest::gtest_main OpenSSL::SSL
  OpenSSL::Crypto Threads::Threads qx_warnings)
gtest_discover_tests(transport_tests PROPERTIES LABELS transport TIMEOUT 120
  DISCOVERY_TIMEOUT 60)

# libFuzzer target over the frame parser and receive checks (clang only).
if(QX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QX_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  add_executable(fuzz_frames
    ${CMAKE_CURRENT_LIST_DIR}/transport/fuzz_frames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../transport/src/pl_frame.cpp)
  target_include_directories(fuzz_frames PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../transport/src)
  target_compile_options(fuzz_frames PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(fuzz_frames PRIVATE -fsanitize=fuzzer,address,undefined)
endif()

# Floods from a peer that never reads (tests/transport/transport_flood_test.cpp).
# They assert this process's resident set, read from /proc: Linux only, and
# named reliability_rss_* so that passes whose allocator distorts resident
# memory (AddressSanitizer's quarantine) can leave them out by name.
if(NOT WIN32)
  add_executable(transport_flood_tests
    ${CMAKE_CURRENT_LIST_DIR}/transport/transport_flood_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport/test_identity.cpp)
  target_include_directories(transport_flood_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_CURRENT_LIST_DIR}/transport)
  target_link_libraries(transport_flood_tests PRIVATE PeerLink_API GTest::gtest_main
    OpenSSL::SSL OpenSSL::Crypto Threads::Threads qx_warnings)
  gtest_discover_tests(transport_flood_tests TEST_PREFIX reliability_rss_
    PROPERTIES LABELS transport TIMEOUT 120 DISCOVERY_TIMEOUT 60)
endif()
