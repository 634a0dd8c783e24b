# The NAT matrix (labels e2e and nat-matrix): the path a device reached by
# DID alone gets behind each kind of NAT, with the real programs, curl
# through the tunnel and coturn as the relay (tests/nat/test_nat_matrix.py,
# on the fixture of tests/nat/nat_lib.py). Root only: skipped (77)
# otherwise. Each case builds its own namespaces (named with its pid), so
# the cases run side by side; the names start with e2e_nat_ like the other
# cases in namespaces, which the ThreadSanitizer pass leaves out.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND OR NOT TARGET P2PTunnelServer OR NOT TARGET P2PTunnelAgent OR
   NOT TARGET pl_rendezvous)
  return()
endif()
foreach(case IN ITEMS eim restricted symmetric1 symmetric2 noudp turndown turn2)
  add_test(NAME e2e_nat_matrix_${case}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/nat/test_nat_matrix.py ${case}
            --bin $<TARGET_FILE_DIR:P2PTunnelServer> --work ${CMAKE_BINARY_DIR}/e2e)
  set_tests_properties(e2e_nat_matrix_${case} PROPERTIES LABELS "e2e;nat-matrix" TIMEOUT 120
    SKIP_RETURN_CODE 77 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endforeach()

# The newcomer's demo (scripts/nat-demo.sh --check) keeps working: both of
# its cases, in its own namespaces, with this build's programs.
add_test(NAME e2e_nat_demo
  COMMAND bash -c "[ \"$(id -u)\" = 0 ] || { echo 'SKIP: needs root'; exit 77; }; exec \"$0\" --check"
          ${CMAKE_SOURCE_DIR}/scripts/nat-demo.sh)
set_tests_properties(e2e_nat_demo PROPERTIES LABELS "e2e;nat-matrix" TIMEOUT 120
  SKIP_RETURN_CODE 77 ENVIRONMENT "QX_BUILD_DIR=${CMAKE_BINARY_DIR}")
