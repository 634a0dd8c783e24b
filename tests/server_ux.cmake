# P2PTunnelServer as its user meets it (label e2e): its command-line and
# configuration mistakes, --new-secret, and what its log says (times and
# levels, refusals, disconnects, TLS failures, a busy port). The ports come
# from the end-to-end tests' range (qx_e2e, tests/e2e.cmake).
if(NOT COMMAND qx_e2e)
  return()
endif()
qx_e2e(server_cli test_server_cli.py)
qx_e2e(server_log test_server_log.py)
