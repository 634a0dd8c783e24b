# The NAT tests with the real programs (label e2e): P2PTunnelServer and
# P2PTunnelAgent in network namespaces behind NAT routers
# (tests/nat/topology.sh), a 3-node broker cluster and coturn on the
# "internet" side, curl through the tunnel (tests/nat/test_nat_tunnel.py,
# fixture tests/nat/nat_lib.py). Root only: skipped (77) otherwise, or
# where namespaces cannot be made. Each test's namespaces carry its pid.
# rdv_device (nat_rdv.cmake, read after this file) is the forged responder
# and the subscription probe: the cases are registered once the directory
# is read.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND OR NOT TARGET P2PTunnelServer OR NOT TARGET P2PTunnelAgent)
  return()
endif()

function(qx_nat_e2e)
  if(NOT TARGET rdv_device)
    return()
  endif()
  # Each case builds its own topology (test_nat_tunnel.py says what each checks).
  set(cases lan punched offline failover forged permissions blackhole)
  foreach(case IN LISTS cases)
    add_test(NAME e2e_nat_${case}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/nat/test_nat_tunnel.py ${case}
              --rogue $<TARGET_FILE:rdv_device>
              --bin $<TARGET_FILE_DIR:P2PTunnelServer> --work ${CMAKE_BINARY_DIR}/e2e)
    set_tests_properties(e2e_nat_${case} PROPERTIES LABELS e2e TIMEOUT 180
      SKIP_RETURN_CODE 77 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()
cmake_language(DEFER CALL qx_nat_e2e)
