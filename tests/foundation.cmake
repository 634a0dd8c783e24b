# Foundation: slot table, agent interface, transport adapter, log, exports.

# qx_core_test(<name> SOURCES ... [LABELS ...] [LIBS ...])
# A white-box GoogleTest program over the static core and the fake transport
# (linked first, so its PeerLink_* definitions are the ones the core binds).
# It may use the core's internal headers, e.g. qx::WaitSlotThreadsEnded.
function(qx_core_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LABELS;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE PeerLink_fake qx_core_static ${T_LIBS}
    GTest::gtest GTest::gtest_main Threads::Threads qx_warnings)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # One label only: gtest_discover_tests splits a list into separate
  # property arguments.
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endfunction()

set(FOUNDATION_DIR ${CMAKE_CURRENT_SOURCE_DIR}/foundation)

# Through the shared library's exports.
qx_agent_test(foundation_adapter_test SOURCES ${FOUNDATION_DIR}/adapter_test.cpp)

# White-box: these wait for supervisor threads to end.
qx_core_test(foundation_agent_test SOURCES ${FOUNDATION_DIR}/agent_test.cpp)
qx_core_test(foundation_first_use_test SOURCES ${FOUNDATION_DIR}/first_use_test.cpp)
qx_core_test(foundation_race_test SOURCES ${FOUNDATION_DIR}/race_test.cpp
  LABELS concurrency)

# A plain C11 host against the public header and the shared library.
add_executable(foundation_c_abi_test ${FOUNDATION_DIR}/c_abi_test.c)
set_target_properties(foundation_c_abi_test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF)
target_link_libraries(foundation_c_abi_test PRIVATE QX_P2PTunnelAgent Threads::Threads qx_warnings)
add_test(NAME foundation_c_abi_test COMMAND foundation_c_abi_test)
set_tests_properties(foundation_c_abi_test PROPERTIES LABELS unit TIMEOUT 60)

# The library's dynamic interface against cmake/exports.txt.
add_test(NAME foundation_exports
  COMMAND bash ${FOUNDATION_DIR}/check_exports.sh $<TARGET_FILE:QX_P2PTunnelAgent>
          ${CMAKE_SOURCE_DIR}/cmake/exports.txt ${QX_VERSION_NODE})
set_tests_properties(foundation_exports PROPERTIES LABELS unit TIMEOUT 60)
