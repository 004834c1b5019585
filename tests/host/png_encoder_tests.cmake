# The host's PNG encoder (native only: the Windows build has no zlib or
# libpng). Peer readers found on the machine are checked too: ImageMagick,
# vips and Debian's Python with PIL.
if(TARGET png_encoder)
  find_package(PNG REQUIRED)
  find_program(PSD_PNG_PEER_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(PSD_PNG_PEER_PYTHON NAMES python3)
  psd_test_suite(psd_png_encoder_tests ${CMAKE_CURRENT_LIST_DIR}/test_png_encoder.cpp)
  target_link_libraries(psd_png_encoder_tests PRIVATE png_encoder PNG::PNG)
  target_compile_definitions(psd_png_encoder_tests PRIVATE PSD_PEER_PYTHON="${PSD_PNG_PEER_PYTHON}")
endif()
