# Foundation: slot table, agent interface, transport adapter, log, exports.


set(FOUNDATION_DIR ${CMAKE_CURRENT_SOURCE_DIR}/foundation)

# Through the shared library's exports.
qx_agent_test(foundation_adapter_test SOURCES ${FOUNDATION_DIR}/adapter_test.cpp)

# White-box: these wait for supervisor threads to end.
qx_core_test(foundation_agent_test SOURCES ${FOUNDATION_DIR}/agent_test.cpp)
qx_core_test(foundation_first_use_test SOURCES ${FOUNDATION_DIR}/first_use_test.cpp)
qx_core_test(foundation_race_test SOURCES ${FOUNDATION_DIR}/race_test.cpp
  LABELS unit concurrency)

if(WIN32)
  # The DLL's export table and imports against the same list.
  add_test(NAME foundation_exports_pe
    COMMAND bash ${FOUNDATION_DIR}/check_exports_pe.sh ${QX_MINGW_OBJDUMP}
            $<TARGET_FILE:QX_P2PTunnelAgent> ${CMAKE_SOURCE_DIR}/cmake/exports.txt)
  set_tests_properties(foundation_exports_pe PROPERTIES LABELS unit TIMEOUT 60)
  # A plain C host that loads the DLL by name, beside the real transport.
  add_executable(foundation_win_host ${FOUNDATION_DIR}/win_host_test.c)
  target_include_directories(foundation_win_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(foundation_win_host PRIVATE ws2_32 qx_warnings)
  add_dependencies(foundation_win_host QX_P2PTunnelAgent PeerLink_API)
  add_test(NAME foundation_win_host
    COMMAND foundation_win_host ${CMAKE_SOURCE_DIR}/cmake/exports.txt)
  set_tests_properties(foundation_win_host PROPERTIES LABELS unit TIMEOUT 60)
  return()
endif()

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
