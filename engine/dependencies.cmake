# Libraries the engine core links besides ggml: FFTW3 (double precision) for the power-of-two
# real transform of the log-mel front end, OpenBLAS (CBLAS) for host matrix products.
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
target_link_libraries(sornak_objects PUBLIC PkgConfig::FFTW3)

# OpenBLAS (CBLAS) for host matrix products (the CTC head).
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
target_link_libraries(sornak_objects PUBLIC PkgConfig::OPENBLAS)
