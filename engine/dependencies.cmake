# Libraries the engine core links besides ggml: FFTW3 (double precision) for the power-of-two
# real transform of the log-mel front end.
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
target_link_libraries(sornak_objects PUBLIC PkgConfig::FFTW3)
