# Tunnel threads: connection supervisor, command reader, local port
# listener, data pump, and the whole tunnel end to end in one process.
set(TUN ${CMAKE_CURRENT_SOURCE_DIR}/tunnel)

# White-box programs (qx_core_test) reach internal functions such as
# qx::WaitSlotThreadsEnded, qx::PendingCount and qx::WireHolds.

qx_core_test(tunnel_supervisor_test SOURCES ${TUN}/supervisor_test.cpp)
qx_core_test(tunnel_listener_test SOURCES ${TUN}/listener_test.cpp)
qx_core_test(tunnel_command_reader_test SOURCES ${TUN}/command_reader_test.cpp)
qx_core_test(tunnel_data_pump_test SOURCES ${TUN}/data_pump_test.cpp)
# A device's CMD_WIRE_OPEN at the agent and the host's opt-in list.
qx_core_test(tunnel_device_open_test SOURCES ${TUN}/device_open_test.cpp)

# End to end in one process; also run under ThreadSanitizer in CI.
qx_agent_test(tunnel_end_to_end_test SOURCES ${TUN}/end_to_end_test.cpp
  LIBS OpenSSL::Crypto LABELS unit concurrency)

# The agent library over the real transport on loopback (no fake): the whole
# connection, a link break and the reconnect, a clean disconnect.
add_executable(tunnel_agent_over_transport_test ${TUN}/agent_over_transport_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/transport/test_identity.cpp)
target_include_directories(tunnel_agent_over_transport_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/transport
  ${CMAKE_SOURCE_DIR}/Common/Src ${CMAKE_SOURCE_DIR}/Common/Src/platform ${CMAKE_SOURCE_DIR}/Src)
target_link_libraries(tunnel_agent_over_transport_test PRIVATE QX_P2PTunnelAgent PeerLink_API
  OpenSSL::Crypto GTest::gtest GTest::gtest_main Threads::Threads qx_warnings)
qx_discover(tunnel_agent_over_transport_test LABELS transport concurrency)

# Not on Windows: it measures with getrusage and POSIX sockets.
if(NOT WIN32)
  # Figures for the notes (pump pass, idle CPU, pair throughput); printed, not
  # a test. Run: tunnel_figures [idle-seconds] 2>/dev/null
  add_executable(tunnel_figures ${TUN}/tunnel_figures.cpp)
  target_include_directories(tunnel_figures PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(tunnel_figures PRIVATE PeerLink_fake qx_core_static Threads::Threads
    qx_warnings)
endif()
