# The Chromium extension's id follows from the key that signs it. With KAVEX_EXTENSION_KEY (a PEM private
# key: the organisation's own, or one made once in the build folder for a package build) the whole build
# takes its public key and id from it: the extension's manifest, the packed CRX, the host manifests and the
# id the host accepts. Without one (developer builds, which load the extension unpacked) identity.json's
# public key and id stand. The private key never enters the tree or the package.
#
# In:  KAVEX_EXTENSION_KEY, KAVEX_PACKAGE; kavex_chromium_key and chromium_id from identity.json.
# Out: chromium_id and kavex_chromium_key replaced when there is a key.
if(KAVEX_PACKAGE AND NOT KAVEX_EXTENSION_KEY)
  set(KAVEX_EXTENSION_KEY "${CMAKE_BINARY_DIR}/extension-key.pem" CACHE FILEPATH
      "PEM private key that signs the Chromium extension; its id follows from it" FORCE)
endif()
if(NOT KAVEX_EXTENSION_KEY)
  return()
endif()

find_program(KAVEX_OPENSSL openssl REQUIRED)
if(NOT EXISTS "${KAVEX_EXTENSION_KEY}")
  if(NOT KAVEX_EXTENSION_KEY STREQUAL "${CMAKE_BINARY_DIR}/extension-key.pem")
    message(FATAL_ERROR "KAVEX_EXTENSION_KEY names ${KAVEX_EXTENSION_KEY}, which does not exist")
  endif()
  message(STATUS "Making the extension's signing key ${KAVEX_EXTENSION_KEY} (kept in the build folder)")
  execute_process(
    COMMAND ${KAVEX_OPENSSL} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "${KAVEX_EXTENSION_KEY}"
    RESULT_VARIABLE made ERROR_QUIET)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "openssl could not make ${KAVEX_EXTENSION_KEY}")
  endif()
  file(CHMOD "${KAVEX_EXTENSION_KEY}" PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KAVEX_EXTENSION_KEY}")

# The id: the first 128 bits of the SHA-256 of the public key (DER), each hex digit written as a letter a-p.
set(public_der "${CMAKE_BINARY_DIR}/extension-key.public.der")
execute_process(COMMAND ${KAVEX_OPENSSL} pkey -in "${KAVEX_EXTENSION_KEY}" -pubout -outform DER -out "${public_der}"
                RESULT_VARIABLE derived ERROR_VARIABLE why)
if(NOT derived EQUAL 0)
  message(FATAL_ERROR "openssl could not read the key ${KAVEX_EXTENSION_KEY}: ${why}")
endif()
execute_process(COMMAND ${KAVEX_OPENSSL} base64 -A -in "${public_der}" OUTPUT_VARIABLE kavex_chromium_key
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(SHA256 "${public_der}" digest)
string(SUBSTRING "${digest}" 0 32 digest)
set(chromium_id "")
foreach(index RANGE 31)
  string(SUBSTRING "${digest}" ${index} 1 digit)
  string(FIND "0123456789abcdef" "${digit}" value)
  string(SUBSTRING "abcdefghijklmnop" ${value} 1 letter)
  string(APPEND chromium_id "${letter}")
endforeach()
message(STATUS "Chromium extension id from ${KAVEX_EXTENSION_KEY}: ${chromium_id}")
