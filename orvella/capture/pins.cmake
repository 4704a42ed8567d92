# Writes orvella/capture/pins.h with the SHA-256 of the helper and of libusb, from the files a
# packaged build installs. Run at build time, once both exist:
#   cmake -DUSBCAP=<usbcap> -DLIBUSB=<libusb> -DIN=<pins.h.in> -DOUT=<pins.h> -P pins.cmake
# With neither file given the digests are empty (a build without pins). configure_file leaves
# an unchanged header untouched, so nothing recompiles when the files did not change.
set(USBCAP_SHA256 "")
set(LIBUSB_SHA256 "")
if(USBCAP OR LIBUSB)
  foreach(file IN ITEMS "${USBCAP}" "${LIBUSB}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "cannot pin ${file}: it does not exist")
    endif()
  endforeach()
  file(SHA256 "${USBCAP}" USBCAP_SHA256)
  file(SHA256 "${LIBUSB}" LIBUSB_SHA256)
endif()
configure_file("${IN}" "${OUT}" @ONLY)
