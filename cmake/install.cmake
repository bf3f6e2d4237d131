# What `cmake --install` puts where (the program and its manual page) and the
# Debian package that CPack builds from the same rules. The package's
# dependencies are found by dpkg-shlibdeps from the binary itself, so a
# KARVELO_STATIC build depends on the C library alone and a normal build on
# the shared libraries it was linked with.

include(GNUInstallDirs)

install(TARGETS karvelo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/karvelo.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME karvelo)
set(CPACK_PACKAGE_VENDOR "karvelo developers")
set(CPACK_PACKAGE_CONTACT "karvelo developers <karvelo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "copy a folder to another computer over an encrypted connection")
set(CPACK_PACKAGE_DESCRIPTION
    "karvelo copies a directory tree from one Linux computer to another over\n\
one direct TCP connection, inside an authenticated, encrypted peer session.\n\
The receiver prints a short token; whoever holds the token can send one\n\
tree into the receiver's folder.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
