# Incremental SHA-256 on OpenSSL's EVP interface, for verifying model downloads.
find_package(OpenSSL REQUIRED)
murmelo_library(murmelo_sha256 sha256.cpp)
target_link_libraries(murmelo_sha256 PUBLIC OpenSSL::Crypto)
