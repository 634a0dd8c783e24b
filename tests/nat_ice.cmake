# ICE over libnice (label transport): the in-process agents on loopback, and
# the probe the namespace tests (tests/nat/test_ice_nat.py, as root) run on
# each side of the NAT topology (tests/nat/topology.sh).
if(NOT TARGET pl_ice)
  return()
endif()
add_executable(nat_ice_test ${CMAKE_CURRENT_LIST_DIR}/nat/ice_test.cpp)
target_link_libraries(nat_ice_test PRIVATE pl_ice GTest::gtest_main Threads::Threads qx_warnings)
gtest_discover_tests(nat_ice_test PROPERTIES LABELS "transport" TIMEOUT 120 DISCOVERY_TIMEOUT 60)
