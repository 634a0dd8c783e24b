# The agent program (P2PTunnelAgent): its own rules without processes
# (label unit), and the program run as a person runs it (label e2e): its
# command-line and configuration mistakes, and what it shows while it runs.
if(NOT TARGET qx_agent_cli)
  return()
endif()
add_executable(agent_units_test ${CMAKE_CURRENT_LIST_DIR}/programs/agent_units_test.cpp)
target_link_libraries(agent_units_test PRIVATE qx_agent_cli GTest::gtest_main qx_warnings)
gtest_discover_tests(agent_units_test PROPERTIES LABELS unit TIMEOUT 60 DISCOVERY_TIMEOUT 60)

# The e2e tests take ports from the e2e range (tests/e2e.cmake), after its
# own tests; e2e_lib skips any port found in use.
if(COMMAND qx_e2e)
  qx_e2e(agent_cli ../programs/test_agent_cli.py)
  qx_e2e(agent_run ../programs/test_agent_run.py)
endif()
