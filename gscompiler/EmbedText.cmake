# Writes the bytes of IN as the array GSCompiler::kLanguageDocument in OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x..',){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from gscompiler/doc/language.txt.\n"
  "#include \"gscompiler/GSCompilerMain.h\"\n"
  "namespace GSCompiler {\n"
  "const char kLanguageDocument[] = {\n${bytes}0};\n"
  "const unsigned long kLanguageDocumentSize = ${size};\n"
  "} // namespace GSCompiler\n")
file(RENAME ${OUT}.tmp ${OUT})
