# Libraries the engine core links besides ggml: FFTW3 (double precision) for the power-of-two
# real transform of the log-mel front end, OpenBLAS (CBLAS) for host matrix products.
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
target_link_libraries(sornak_objects PUBLIC PkgConfig::FFTW3 PkgConfig::OPENBLAS)
# zlib: the compression ratio by which whisper's temperature fallback spots a repeating decoder.
find_package(ZLIB REQUIRED)
target_link_libraries(sornak_objects PUBLIC ZLIB::ZLIB)
