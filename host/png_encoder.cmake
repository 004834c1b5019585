# The host's PNG encoder (native builds: the Windows build has no zlib).
# -O3 lets the compiler vectorise the row filters.
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
add_library(png_encoder STATIC ${CMAKE_CURRENT_LIST_DIR}/png_encoder.cpp)
target_include_directories(png_encoder PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(png_encoder PRIVATE -O3)
target_link_libraries(png_encoder PUBLIC ZLIB::ZLIB Threads::Threads)
