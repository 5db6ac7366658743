# The Debian package: the program, its manual page, its copyright and changelog, the systemd units,
# the example settings and the maintainer scripts; CPack's DEB generator makes the package, with
# dpkg-shlibdeps finding the libraries it depends on.
set(PACKAGING_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# The manual and the changelog carry the version; Debian wants both compressed, without a time
# stamp in the compressed file so that the package is the same at each build.
configure_file(${PACKAGING_SOURCE}/tavik-dropwell.1 ${PACKAGING_OUT}/tavik-dropwell.1 @ONLY)
configure_file(${PACKAGING_SOURCE}/changelog.in ${PACKAGING_OUT}/changelog @ONLY)
add_custom_command(
  OUTPUT ${PACKAGING_OUT}/tavik-dropwell.1.gz ${PACKAGING_OUT}/changelog.gz
  COMMAND gzip -9nkf ${PACKAGING_OUT}/tavik-dropwell.1 ${PACKAGING_OUT}/changelog
  DEPENDS ${PACKAGING_OUT}/tavik-dropwell.1 ${PACKAGING_OUT}/changelog
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(package_docs ALL DEPENDS ${PACKAGING_OUT}/tavik-dropwell.1.gz ${PACKAGING_OUT}/changelog.gz)

install(FILES ${PACKAGING_OUT}/tavik-dropwell.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PACKAGING_SOURCE}/copyright ${PACKAGING_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PACKAGING_SOURCE}/tavik-dropwell.service ${PACKAGING_SOURCE}/tavik-dropwell.socket
        DESTINATION /lib/systemd/system)
install(FILES ${PACKAGING_SOURCE}/default DESTINATION /etc/default RENAME tavik-dropwell)

# Packing needs only what the package holds: the program and the files above, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavik-dropwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_CONTACT "tavik-dropwell maintainers <maintainers@users.noreply.c-seed-d221ad08.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file drop and paste board for the local network")
# CPack makes the summary the first line and indents each line of this by one space.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A small HTTP server: phones and laptops on the same network open its page,
upload files into its storage directory, share one paste text, and download
the stored files. Every request carries an access token.
.
Besides the program, this package holds a socket-activated, sandboxed systemd
service that stores into /var/lib/tavik-dropwell, with a token made at the
first installation.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A cross build's package is for the architecture compiled for (arm64, armhf), not this machine's.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts enable and start the socket through deb-systemd-helper and -invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PACKAGING_SOURCE}/postinst ${PACKAGING_SOURCE}/prerm
                                       ${PACKAGING_SOURCE}/postrm ${PACKAGING_SOURCE}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
