# Tests of the fake transport itself, where its behaviour is subtle enough
# that the library's tests would otherwise rest on a faulty fixture.
add_executable(fake_transport_test ${CMAKE_CURRENT_SOURCE_DIR}/fake_transport_test.cpp)
qx_fake_dir(fake_transport_test)
target_link_libraries(fake_transport_test PRIVATE PeerLink_fake GTest::gtest_main
  Threads::Threads qx_warnings)
gtest_discover_tests(fake_transport_test PROPERTIES LABELS unit TIMEOUT 60)
