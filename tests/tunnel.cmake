# Tunnel threads: connection supervisor, command reader, local port
# listener, data pump, and the whole tunnel end to end in one process.
set(TUN ${CMAKE_CURRENT_SOURCE_DIR}/tunnel)

# White-box programs use qx_core_test (tests/foundation.cmake): the fake
# transport, then the library's objects linked statically, so internal
# functions (qx::WaitSlotThreadsEnded, qx::PendingCount, qx::WireHolds, ...)
# are reachable. Defined here the same way if that file is not there.
if(NOT COMMAND qx_core_test)
  function(qx_core_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE PeerLink_fake qx_core_static ${T_LIBS}
      GTest::gtest GTest::gtest_main Threads::Threads qx_warnings)
    if(NOT T_LABELS)
      set(T_LABELS unit)
    endif()
    gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120
      DISCOVERY_TIMEOUT 60)
  endfunction()
endif()

qx_core_test(tunnel_supervisor_test SOURCES ${TUN}/supervisor_test.cpp)
qx_core_test(tunnel_listener_test SOURCES ${TUN}/listener_test.cpp)
qx_core_test(tunnel_command_reader_test SOURCES ${TUN}/command_reader_test.cpp)
qx_core_test(tunnel_data_pump_test SOURCES ${TUN}/data_pump_test.cpp)

# End to end in one process; also run under ThreadSanitizer in CI.
# A discovered test takes one label through qx_agent_test; the second is
# added by a file that ctest reads after the discovered tests.
qx_agent_test(tunnel_end_to_end_test SOURCES ${TUN}/end_to_end_test.cpp
  LIBS OpenSSL::Crypto LABELS concurrency)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/tunnel_labels.cmake
  "if(tunnel_end_to_end_test_TESTS)\n"
  "  set_tests_properties(\${tunnel_end_to_end_test_TESTS} PROPERTIES LABELS \"concurrency;unit\")\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_CURRENT_BINARY_DIR}/tunnel_labels.cmake)

# Figures for the notes (pump pass, idle CPU, pair throughput); printed, not
# a test. Run: tunnel_figures [idle-seconds] 2>/dev/null
add_executable(tunnel_figures ${TUN}/tunnel_figures.cpp)
target_include_directories(tunnel_figures PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tunnel_figures PRIVATE PeerLink_fake qx_core_static Threads::Threads
  qx_warnings)
