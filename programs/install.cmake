# cmake --install: the programs (vyxlint with the user commands), and (by install_files.cmake, at install
# time) the systemd unit, the relay's configuration, the lighttpd configuration and the example site as a
# first configuration in /etc/vyx.
install(TARGETS VyxService DESTINATION sbin)
install(TARGETS vyxlint DESTINATION bin)
install(TARGETS VyxCgiRelay DESTINATION lib/cgi-bin)
install(CODE "set(VYX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\nset(VYX_STAGE_DIR \"${CMAKE_CURRENT_BINARY_DIR}/install-stage\")")
install(SCRIPT install_files.cmake)
