# The relay (TURN): the credential grant and TURN settings (unit), and the
# real programs on loopback with coturn, a broker and a stand-in credential
# service started by the tests (tests/nat/test_turn.py says what each case
# checks). Needs the peer-to-peer path in the transport.
if(NOT TARGET pl_rendezvous OR NOT TARGET pl_ice OR NOT TARGET pl_quic)
  return()
endif()
add_executable(nat_turn_unit_test ${CMAKE_CURRENT_LIST_DIR}/nat/turn_unit_test.cpp
  ${CMAKE_SOURCE_DIR}/transport/src/pl_config.cpp ${CMAKE_SOURCE_DIR}/transport/src/pl_frame.cpp
  ${CMAKE_SOURCE_DIR}/transport/src/pl_os_posix.cpp)
target_include_directories(nat_turn_unit_test PRIVATE ${CMAKE_SOURCE_DIR}/transport/src
  ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(nat_turn_unit_test PRIVATE pl_rendezvous GTest::gtest_main qx_warnings)
qx_discover(nat_turn_unit_test LABELS transport unit)

# The stand-in for the credential service (turn.cred.* on the test broker).
add_executable(turn_responder ${CMAKE_CURRENT_LIST_DIR}/nat/turn_responder.cpp)
target_link_libraries(turn_responder PRIVATE pl_rendezvous OpenSSL::Crypto qx_warnings)

find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND OR NOT TARGET P2PTunnelServer OR NOT TARGET P2PTunnelAgent)
  return()
endif()
# Ports: a range of 40 per case in 12000-14799, below the credential tests'
# and the other e2e tests' ranges (from the build directory's hash too, so
# two builds run at once); coturn relays from UDP ports of 18000..20999
# (test_turn.py).
string(MD5 qx_turn_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${qx_turn_hash}" 0 4 qx_turn_hash)
math(EXPR qx_turn_base "12000 + (0x${qx_turn_hash} % 10) * 280")
function(qx_nat_turn)
  if(NOT TARGET rdv_cluster_tool)
    return()
  endif()
  set(i 0)
  foreach(case relayed static_tcp refused service_down refresh broker_down settings)
    math(EXPR base "${qx_turn_base} + ${i} * 40")
    math(EXPR i "${i} + 1")
    add_test(NAME e2e_turn_${case}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/nat/test_turn.py ${case}
              --responder $<TARGET_FILE:turn_responder> --bin $<TARGET_FILE_DIR:P2PTunnelServer>
              --work ${CMAKE_BINARY_DIR}/e2e --port-base ${base})
    set_tests_properties(e2e_turn_${case} PROPERTIES LABELS e2e TIMEOUT 150
      SKIP_RETURN_CODE 77 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()
cmake_language(DEFER CALL qx_nat_turn)
