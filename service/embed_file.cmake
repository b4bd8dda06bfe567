# cmake -DINPUT=FILE -DOUTPUT=FILE.cc -DNAME=Function -P embed_file.cmake
# Writes a C++ file whose function ambrelle::service::NAME() returns the
# bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Made from ${INPUT} by embed_file.cmake.\n#include <string>\n\nnamespace ambrelle::service {\nnamespace {\nconst char kBytes[] = {\n${bytes}'\\0'};\n}  // namespace\n\nconst std::string& ${NAME}() {\n  static const std::string text(kBytes, ${size});\n  return text;\n}\n\n}  // namespace ambrelle::service\n")
