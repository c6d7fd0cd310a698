# Writes the source file that defines the built-in allowed digest.
# Either DIGEST is given, or INPUT_FILE names the file whose SHA-256 becomes the digest.
if(NOT DEFINED DIGEST OR DIGEST STREQUAL "")
  file(SHA256 "${INPUT_FILE}" DIGEST)
endif()
set(content "// Generated at build time: the SHA-256 of the one program the service may launch.\n#include \"service/hub/launch_control/allowed_digest.hpp\"\n\nnamespace varnu {\nconst std::string_view AllowedDigest = \"${DIGEST}\";\n}\n")
if(EXISTS "${OUTPUT_FILE}")
  file(READ "${OUTPUT_FILE}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT_FILE}" "${content}")
