# What `cmake --install` puts where (the program, its manual page, the shell
# completions, the copyright file and the changelog) and the Debian package
# that CPack builds from the same rules. The package's dependencies are found
# by dpkg-shlibdeps from the binary itself, so a KARVELO_STATIC build depends
# on the C library alone and a normal build on the shared libraries it was
# linked with.

include(GNUInstallDirs)

# The package's Maintainer field and the changelog's trailer line. Whoever
# publishes the package sets a real address here; lintian checks only that
# it is a name and a well-formed address.
set(KARVELO_PACKAGE_MAINTAINER "karvelo developers <karvelo@example.org>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
# Debian's zsh reads completions from /usr/share/zsh/vendor-completions; a
# zsh under another prefix may want share/zsh/site-functions instead.
set(KARVELO_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
    CACHE STRING "Where the zsh completion goes, relative to the prefix")

# Directories that installing creates are rwxr-xr-x whatever the umask.
set(KARVELO_DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${KARVELO_DIR_PERMISSIONS})

# The manual page and the changelog are installed compressed, as Debian wants
# them: gzip -9n, the highest level without name or time stamp, so the same
# text always gives the same bytes. Both are made with the program, so that
# `make release` leaves everything the install rules need.
set(KARVELO_MAN_GZ ${PROJECT_BINARY_DIR}/packaging/karvelo.1.gz)
set(KARVELO_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
               ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${KARVELO_MAN_GZ}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/karvelo.1
          ${PROJECT_BINARY_DIR}/packaging/karvelo.1
  COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/karvelo.1
  DEPENDS ${PROJECT_SOURCE_DIR}/man/karvelo.1
  COMMENT "Compressing the manual page" VERBATIM)
add_custom_command(OUTPUT ${KARVELO_CHANGELOG_GZ}
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
  COMMENT "Compressing the changelog" VERBATIM)
add_custom_target(karvelo_install_files ALL
  DEPENDS ${KARVELO_MAN_GZ} ${KARVELO_CHANGELOG_GZ})
add_dependencies(karvelo karvelo_install_files)

install(TARGETS karvelo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (`cmake --install --strip`, and CPack) also drops the
# compilers' version strings in .comment, as Debian's dh_strip does.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/karvelo\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()
install(FILES ${KARVELO_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completions/karvelo.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME karvelo)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_karvelo
        DESTINATION ${KARVELO_ZSH_COMPLETION_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/completions/karvelo.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${KARVELO_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME karvelo)
set(CPACK_PACKAGE_VENDOR "karvelo developers")
set(CPACK_PACKAGE_CONTACT "${KARVELO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KARVELO_PACKAGE_MAINTAINER}")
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
# Control files (md5sums) rw-r--r-- and package directories rwxr-xr-x.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${KARVELO_DIR_PERMISSIONS})

include(CPack)
