# Code signing on X.509 certificates and CMS signatures (OpenSSL): the
# machine's anchors and team certificates, the signature that travels after an
# executable's image, and its verification. Not a platform framework of its
# own: Security verifies processes with it, the signing tool and the platform
# service use it directly.
find_package(OpenSSL 3 REQUIRED)

add_library(CodeSignature STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CodeDirectory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CodeSigner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CodeVerifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OpenSSL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SignatureTrailer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SigningIdentity.cpp)
ostrel_target_defaults(CodeSignature)
target_include_directories(CodeSignature
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include ${PROJECT_SOURCE_DIR}/platform/frameworks/include)
target_link_libraries(CodeSignature PUBLIC OpenSSL::Crypto PRIVATE OstrelPlatformCore OstrelStatusText nlohmann_json::nlohmann_json)
