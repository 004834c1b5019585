# The host's PNG encoder, and the loading of libpng and zlib when the first
# PNG is read or written (native builds: the Windows build has neither).
# The two libraries' headers come from the build; nothing links them.
# -O3 lets the compiler vectorise the row filters.
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(Threads REQUIRED)
add_library(png_encoder STATIC ${CMAKE_CURRENT_LIST_DIR}/png_encoder.cpp ${CMAKE_CURRENT_LIST_DIR}/png_runtime.cpp)
target_include_directories(png_encoder PUBLIC ${PROJECT_SOURCE_DIR} ${PNG_INCLUDE_DIRS} ${ZLIB_INCLUDE_DIRS})
target_compile_definitions(png_encoder PUBLIC ${PNG_DEFINITIONS})
target_compile_options(png_encoder PRIVATE -O3)
target_link_libraries(png_encoder PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
