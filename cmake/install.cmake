# Installation: both libraries, both public headers, a pkg-config file and
# a CMake package (imported targets QX::QX_P2PTunnelAgent, QX::PeerLink_API).
# The programs install themselves (server/, cli/).
include(CMakePackageConfigHelpers)

# Installed libraries and programs find their neighbours without
# LD_LIBRARY_PATH: the agent library finds the transport beside it.
set_target_properties(QX_P2PTunnelAgent PeerLink_API PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS QX_P2PTunnelAgent PeerLink_API EXPORT QX_P2PTunnelAgentTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  # Module-definition files beside the import libraries, for other Windows
  # toolchains (lib /def:QX_P2PTunnelAgent.def /machine:x64).
  install(FILES ${CMAKE_BINARY_DIR}/QX_P2PTunnelAgent.def ${CMAKE_BINARY_DIR}/PeerLink_API.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/include/QX_P2PTunnelAgent.h ${CMAKE_SOURCE_DIR}/include/PeerLink_API.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QX_P2PTunnelAgent)
install(EXPORT QX_P2PTunnelAgentTargets NAMESPACE QX:: DESTINATION ${QX_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/QX_P2PTunnelAgentConfig.cmake.in
  ${CMAKE_BINARY_DIR}/QX_P2PTunnelAgentConfig.cmake INSTALL_DESTINATION ${QX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QX_P2PTunnelAgentConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QX_P2PTunnelAgentConfig.cmake
  ${CMAKE_BINARY_DIR}/QX_P2PTunnelAgentConfigVersion.cmake DESTINATION ${QX_CMAKE_DIR})

# pkg-config: relocatable (the prefix is found from the file's own place),
# so `cmake --install build --prefix DIR` needs no reconfigure.
set(QX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QX_PC_TO_PREFIX /${QX_PC_DIR} /)
string(REGEX REPLACE "/$" "" QX_PC_TO_PREFIX "${QX_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/qx_p2ptunnelagent.pc.in
  ${CMAKE_BINARY_DIR}/qx_p2ptunnelagent.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qx_p2ptunnelagent.pc DESTINATION ${QX_PC_DIR})
