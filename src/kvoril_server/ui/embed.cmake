# Writes OUT, a C++ source holding each file of FILES as a byte array, so the program carries the
# web UI without reading anything from disk at run time.
set(body "#include \"kvoril_server/ui/bundle.h\"\n\nnamespace kvoril_server::ui {\n")
foreach(f ${FILES})
  get_filename_component(base "${f}" NAME)
  string(MAKE_C_IDENTIFIER "${base}" id)
  file(READ "${f}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "namespace {\nconstexpr char k_${id}[] = {${bytes}};\n}\n"
         "std::string_view ${id}() { return {k_${id}, sizeof k_${id}}; }\n")
endforeach()
string(APPEND body "}  // namespace kvoril_server::ui\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
