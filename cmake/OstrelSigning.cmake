# Code signing in the build. The identifiers and the team are settings of
# the whole build; the anchor and the team's key live in the build folder
# (Signing/), made on this machine the first time a build needs them and
# never committed: a new build folder means a new anchor, which the machine
# roots made from it are given to trust.
include_guard(GLOBAL)

set(OSTREL_TEAM_IDENTIFIER "OSTRELTEAM" CACHE STRING
    "Code-signing team identifier (ten upper-case letters or digits) of the bridge and the camera extension")
string(LENGTH "${OSTREL_TEAM_IDENTIFIER}" team_length)
if(NOT team_length EQUAL 10 OR NOT OSTREL_TEAM_IDENTIFIER MATCHES "^[A-Z0-9]+$")
  message(FATAL_ERROR "OSTREL_TEAM_IDENTIFIER must be ten upper-case letters or digits, not \"${OSTREL_TEAM_IDENTIFIER}\"")
endif()

set(OSTREL_SIGNING_FOLDER ${CMAKE_BINARY_DIR}/Signing)
set(OSTREL_SIGNING_ANCHOR_CERTIFICATE ${OSTREL_SIGNING_FOLDER}/anchor.pem)
set(OSTREL_SIGNING_ANCHOR_KEY ${OSTREL_SIGNING_FOLDER}/anchor.key)
set(OSTREL_SIGNING_TEAM_CERTIFICATE ${OSTREL_SIGNING_FOLDER}/team-${OSTREL_TEAM_IDENTIFIER}.pem)
set(OSTREL_SIGNING_TEAM_KEY ${OSTREL_SIGNING_FOLDER}/team-${OSTREL_TEAM_IDENTIFIER}.key)

# The target OstrelSigningKeys: makes the anchor and the team's certificate
# when they are missing or no longer fit together, and keeps them otherwise.
# It runs on every build rather than declaring the keys as outputs, so that
# cleaning the build never deletes the machine's anchor. Called where the
# signing tool is defined.
function(ostrel_signing_keys)
  add_custom_target(OstrelSigningKeys
    COMMAND $<TARGET_FILE:OstrelCodeSign> make-anchor --if-missing
            --certificate ${OSTREL_SIGNING_ANCHOR_CERTIFICATE} --key ${OSTREL_SIGNING_ANCHOR_KEY}
            --name "Ostrel Build Anchor"
    COMMAND $<TARGET_FILE:OstrelCodeSign> make-team --if-missing
            --anchor-cert ${OSTREL_SIGNING_ANCHOR_CERTIFICATE} --anchor-key ${OSTREL_SIGNING_ANCHOR_KEY}
            --team ${OSTREL_TEAM_IDENTIFIER}
            --certificate ${OSTREL_SIGNING_TEAM_CERTIFICATE} --key ${OSTREL_SIGNING_TEAM_KEY}
    COMMENT "Checking the build's signing keys in ${OSTREL_SIGNING_FOLDER}"
    VERBATIM)
  add_dependencies(OstrelSigningKeys OstrelCodeSign)
endfunction()

# Signs an executable or shared object target after every link with the
# team of OSTREL_TEAM_IDENTIFIER:
#   ostrel_sign_target(<target> IDENTIFIER <signing identifier> [BUNDLE <bundle folder>])
# With BUNDLE the target is that bundle's main executable, and the signature
# also seals the bundle's Contents/Info.plist and Contents/*.entitlements,
# which relink (and so re-sign) the target when they change.
function(ostrel_sign_target target)
  cmake_parse_arguments(ARG "" "IDENTIFIER;BUNDLE" "" ${ARGN})
  if(NOT ARG_IDENTIFIER)
    message(FATAL_ERROR "ostrel_sign_target(${target}) needs an IDENTIFIER")
  endif()
  set(bundle_arguments)
  if(ARG_BUNDLE)
    set(bundle_arguments --bundle ${ARG_BUNDLE})
    file(GLOB sealed ${ARG_BUNDLE}/Contents/Info.plist ${ARG_BUNDLE}/Contents/*.entitlements)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${sealed})
  endif()
  add_dependencies(${target} OstrelSigningKeys)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:OstrelCodeSign> sign --identifier ${ARG_IDENTIFIER}
            --team-cert ${OSTREL_SIGNING_TEAM_CERTIFICATE} --team-key ${OSTREL_SIGNING_TEAM_KEY}
            ${bundle_arguments} $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} as ${ARG_IDENTIFIER}"
    VERBATIM)
endfunction()
