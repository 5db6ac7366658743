# Turns a text file into a C++ source defining it as a string, so the program needs no files at run time.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUTPUT} "// Generated from page.html at build time.\n#include <string_view>\nnamespace web {\nstatic const char pageBytes[] = {${bytes} 0};\nextern const std::string_view pageText{pageBytes, ${size}};\n}  // namespace web\n")
