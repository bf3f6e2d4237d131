# Chooses how the program links its libraries. By default it uses the shared
# libsodium, libcrypto, spdlog and fmt of the system. With KARVELO_STATIC it
# builds a binary that needs nothing but the C library, so it can be copied to
# another computer: libsodium and libcrypto from their static archives, spdlog
# and fmt compiled into the program from their headers, and the C++ runtime
# linked statically. The C library itself stays shared; a static glibc is not
# wanted.
#
# Sets KARVELO_LIBRARIES, the libraries karvelo_core links against.

if(NOT KARVELO_STATIC)
  set(KARVELO_LIBRARIES PkgConfig::SODIUM spdlog::spdlog OpenSSL::Crypto)
  return()
endif()

find_library(KARVELO_SODIUM_ARCHIVE NAMES libsodium.a
             HINTS ${SODIUM_LIBRARY_DIRS} REQUIRED)
add_library(karvelo_sodium_static STATIC IMPORTED)
set_target_properties(karvelo_sodium_static PROPERTIES
  IMPORTED_LOCATION ${KARVELO_SODIUM_ARCHIVE}
  INTERFACE_INCLUDE_DIRECTORIES "${SODIUM_INCLUDE_DIRS}"
  INTERFACE_LINK_LIBRARIES Threads::Threads)

# Debian ships spdlog and fmt as shared libraries only: use both header-only.
set_target_properties(spdlog::spdlog_header_only PROPERTIES
  INTERFACE_LINK_LIBRARIES "Threads::Threads;fmt::fmt-header-only")

# libcrypto from its static archive as well (Debian's libssl-dev has it).
find_library(KARVELO_CRYPTO_ARCHIVE NAMES libcrypto.a
             HINTS ${OPENSSL_ROOT_DIR}/lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}
             REQUIRED)
add_library(karvelo_crypto_static STATIC IMPORTED)
set_target_properties(karvelo_crypto_static PROPERTIES
  IMPORTED_LOCATION ${KARVELO_CRYPTO_ARCHIVE}
  INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")

set(KARVELO_LIBRARIES karvelo_sodium_static karvelo_crypto_static
    spdlog::spdlog_header_only)
add_link_options(-static-libstdc++ -static-libgcc)
