# Install layout and the Debian package (CPack): quorbit_<version>_<arch>.deb.
# Include after the executable's directory, so that the target `quorbit` exists.
# `cpack -G DEB` in the build directory writes the package.

if(NOT TARGET quorbit)
  message(FATAL_ERROR "include Packaging.cmake after add_subdirectory(src/cli)")
endif()

# The man page carries the program's version and ships gzipped, as Debian wants it.
set(QUORBIT_MANPAGE ${PROJECT_BINARY_DIR}/packaging/quorbit.1)
set(QUORBIT_MANPAGE_GZ ${QUORBIT_MANPAGE}.gz)
add_custom_command(OUTPUT ${QUORBIT_MANPAGE} ${QUORBIT_MANPAGE_GZ}
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/docs/quorbit.1 -DOUT=${QUORBIT_MANPAGE}
    -DVERSION=${QUORBIT_DEBIAN_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/StampManPage.cmake
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${QUORBIT_MANPAGE} ${QUORBIT_MANPAGE_GZ}
  # The build record changes when the version does.
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/quorbit.1 ${PROJECT_SOURCE_DIR}/cmake/StampManPage.cmake
    ${PROJECT_BINARY_DIR}/generated/build_record.cpp
  COMMENT "Stamping and compressing the man page" VERBATIM)
add_custom_target(quorbit_manpage ALL DEPENDS ${QUORBIT_MANPAGE_GZ})

# The template unit for several accounts on one host, made from the plain one.
set(QUORBIT_INSTANCE_UNIT ${PROJECT_BINARY_DIR}/packaging/quorbit@.service)
add_custom_command(OUTPUT ${QUORBIT_INSTANCE_UNIT}
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/packaging/quorbit.service
    -DOUT=${QUORBIT_INSTANCE_UNIT} -P ${PROJECT_SOURCE_DIR}/cmake/InstanceUnit.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/quorbit.service
    ${PROJECT_SOURCE_DIR}/cmake/InstanceUnit.cmake
  COMMENT "Writing the template unit quorbit@.service" VERBATIM)
add_custom_target(quorbit_instance_unit ALL DEPENDS ${QUORBIT_INSTANCE_UNIT})

# Paths are those of a Debian system: the prefix is /usr, the rest absolute.
install(TARGETS quorbit quorbit-vulndb RUNTIME DESTINATION bin)
install(TARGETS quorbit-examine RUNTIME DESTINATION lib/quorbit)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorbit.service ${QUORBIT_INSTANCE_UNIT}
  DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorbit.sysusers
  DESTINATION lib/sysusers.d RENAME quorbit.conf)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.yaml.example DESTINATION /etc/quorbit)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorbit.default
  DESTINATION /etc/default RENAME quorbit)
install(FILES ${QUORBIT_MANPAGE_GZ} DESTINATION share/man/man1)
# README.md is the administrator's document; the user guide is for the mailbox readers.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/user-guide.md
  ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION share/doc/quorbit)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorbit)
set(CPACK_PACKAGE_VERSION "${QUORBIT_DEBIAN_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tags XRechnung e-invoices in IMAP mailboxes")
# The long description; CPack indents it and turns the empty line into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quorbit watches IMAP mailboxes and adds a keyword (by default
vemla-xrechnung) to every message that carries a machine-readable German
e-invoice: an XRechnung in UBL or CII syntax, or a Factur-X/ZUGFeRD PDF.
Mail clients and Sieve filters can then sort and find invoices.

The service runs under systemd as the user quorbit and reads
/etc/quorbit/config.yaml; it starts in preview mode.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORBIT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
