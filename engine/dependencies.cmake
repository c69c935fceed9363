# Libraries the engine core links besides ggml.
# OpenBLAS (CBLAS) for host matrix products.
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
target_link_libraries(sornak_objects PUBLIC PkgConfig::OPENBLAS)
