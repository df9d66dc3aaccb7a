# The two deployment values built into the host: where the rendezvous server
# listens and the certificate it must present. Set them per deployment:
#   cmake -DTAVIX_RENDEZVOUS_ADDRESS=203.0.113.7:9100 -DTAVIX_RENDEZVOUS_CERT=/path/rv-cert.der
set(TAVIX_RENDEZVOUS_ADDRESS "127.0.0.1:9100" CACHE STRING "Rendezvous server address built into the host")
set(TAVIX_RENDEZVOUS_CERT "${PROJECT_SOURCE_DIR}/deploy/dev-rendezvous-cert.der" CACHE FILEPATH
    "Rendezvous server certificate (DER) built into the host")

# Generates the source holding both values and adds it to `target`.
function(tavix_deployment_values target)
  if(NOT EXISTS "${TAVIX_RENDEZVOUS_CERT}")
    message(FATAL_ERROR "TAVIX_RENDEZVOUS_CERT: no such file: ${TAVIX_RENDEZVOUS_CERT}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAVIX_RENDEZVOUS_CERT}")
  file(READ "${TAVIX_RENDEZVOUS_CERT}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," TAVIX_RENDEZVOUS_CERT_BYTES "${hex}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/deployment_values.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/deployment_values.cpp.in" "${out}" @ONLY)
  target_sources(${target} PRIVATE "${out}")
endfunction()
