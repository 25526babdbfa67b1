# Writes INPUT as a std::string_view constant SYMBOL in namespace vesk to OUTPUT.
file(READ "${INPUT}" content)
string(FIND "${content}" ")EMBED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "#include <string_view>\nnamespace vesk {\nextern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL} = R\"EMBED(${content})EMBED\";\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
