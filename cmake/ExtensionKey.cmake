# The Chromium extension's id follows from the key that signs it. With KAVEX_EXTENSION_KEY (a PEM private
# key: the organisation's own) the whole build takes its public key and id from it: the extension's
# manifest, the packed CRX, the host manifests and the id the host accepts. A package build needs one: the
# force-install policy and the administrators' origins are keyed by the id, so a package signed with another
# key would quietly stop serving every page on upgrade. Only when told it is a throw-away build
# (KAVEX_THROWAWAY_KEY, for tests) does it make a key once in the build folder instead, and it says so.
# Without a package (developer builds, which load the extension unpacked) identity.json's public key and id
# stand. The private key never enters the tree or the package.
#
# In:  KAVEX_EXTENSION_KEY, KAVEX_THROWAWAY_KEY, KAVEX_PACKAGE; kavex_chromium_key and chromium_id from
#      identity.json.
# Out: chromium_id and kavex_chromium_key replaced when there is a key; KAVEX_EXTENSION_SIGNING_KEY, the key
#      that signs (the cache's, for packaging/).
set(KAVEX_EXTENSION_KEY "" CACHE FILEPATH
    "The organisation's PEM private key that signs the Chromium extension; its id follows from it")
option(KAVEX_THROWAWAY_KEY
       "A package build for tests only, signed with a key made once in the build folder (another id per folder)" OFF)
set(throwaway_key "${CMAKE_BINARY_DIR}/extension-key.pem")
set(signing_key "${KAVEX_EXTENSION_KEY}")
# The build folder's key is never an organisation's, however it is named.
if(signing_key STREQUAL throwaway_key)
  set(signing_key "")
endif()
if(KAVEX_PACKAGE AND NOT signing_key)
  if(NOT KAVEX_THROWAWAY_KEY)
    message(FATAL_ERROR "A package build needs the organisation's extension key, which names the extension in "
            "every browser policy: -DKAVEX_EXTENSION_KEY=/path/to/key.pem (scripts/build-package.sh --key). "
            "For a throw-away package, for tests only: -DKAVEX_THROWAWAY_KEY=ON (--throwaway-key). "
            "docs/ADMINISTRATION.md, \"An organisation's own signing key\".")
  endif()
  set(signing_key "${throwaway_key}")
endif()
set(KAVEX_EXTENSION_SIGNING_KEY "${signing_key}" CACHE INTERNAL "")
if(NOT signing_key)
  return()
endif()

find_program(KAVEX_OPENSSL openssl REQUIRED)
if(NOT EXISTS "${signing_key}")
  if(NOT signing_key STREQUAL throwaway_key)
    message(FATAL_ERROR "KAVEX_EXTENSION_KEY names ${signing_key}, which does not exist")
  endif()
  message(STATUS "Making a throw-away extension key ${signing_key} (kept in the build folder)")
  execute_process(
    COMMAND ${KAVEX_OPENSSL} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "${signing_key}"
    RESULT_VARIABLE made ERROR_QUIET)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "openssl could not make ${signing_key}")
  endif()
  file(CHMOD "${signing_key}" PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${signing_key}")

# The id: the first 128 bits of the SHA-256 of the public key (DER), each hex digit written as a letter a-p.
set(public_der "${CMAKE_BINARY_DIR}/extension-key.public.der")
execute_process(COMMAND ${KAVEX_OPENSSL} pkey -in "${signing_key}" -pubout -outform DER -out "${public_der}"
                RESULT_VARIABLE derived ERROR_VARIABLE why)
if(NOT derived EQUAL 0)
  message(FATAL_ERROR "openssl could not read the key ${signing_key}: ${why}")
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
if(signing_key STREQUAL throwaway_key)
  message(WARNING "THROW-AWAY BUILD: the Chromium extension id ${chromium_id} comes from a key made in this "
          "build folder (${signing_key}). A package built elsewhere, or after this folder is gone, has another id, "
          "and machines upgraded to it stop serving every page. For tests only.")
else()
  message(STATUS "Chromium extension id from ${signing_key}: ${chromium_id}")
endif()
