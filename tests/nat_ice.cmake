# ICE over libnice (label transport): the in-process agents on loopback, and
# the probe the namespace tests (tests/nat/test_ice_nat.py, as root) run on
# each side of the NAT topology (tests/nat/topology.sh).
if(NOT TARGET pl_ice)
  return()
endif()
# In-process cases: labels transport and concurrency (the loop thread, the
# sending thread and the sinks), so the sanitizer passes run them too.
add_executable(nat_ice_test ${CMAKE_CURRENT_LIST_DIR}/nat/ice_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nat/tsan_suppressions.cpp)
target_link_libraries(nat_ice_test PRIVATE pl_ice GTest::gtest_main Threads::Threads qx_warnings)
set_target_properties(nat_ice_test PROPERTIES ENABLE_EXPORTS ON)  # tsan_suppressions.cpp
qx_discover(nat_ice_test LABELS transport concurrency)

# One side of an ICE connection (or both, on loopback, for the figures).
add_executable(ice_probe ${CMAKE_CURRENT_LIST_DIR}/nat/ice_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nat/tsan_suppressions.cpp)
target_link_libraries(ice_probe PRIVATE pl_ice Threads::Threads qx_warnings)
set_target_properties(ice_probe PROPERTIES ENABLE_EXPORTS ON)
add_test(NAME nat_ice_bench_loopback COMMAND ice_probe bench 512 150)
set_tests_properties(nat_ice_bench_loopback PROPERTIES LABELS bench TIMEOUT 300)

# Through the NAT topology, as root (skipped, exit 77, otherwise): the
# server-reflexive pair through masquerade and "ct state new drop", the host
# pair on one LAN, the TURN relay through fully-random NAT over UDP and TCP
# to the TURN server, and the punched path going down when it is cut.
foreach(case srflx lan relay relay-tcp blackhole)
  add_test(NAME nat_ice_${case}
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/nat/test_ice_nat.py $<TARGET_FILE:ice_probe> ${case})
  set_tests_properties(nat_ice_${case} PROPERTIES LABELS transport SKIP_RETURN_CODE 77 TIMEOUT 180)
endforeach()
