# Writes OUT, a C++ source holding each of FILES (separated by "|") as bytes:
# the page's assets, found by their file names.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "#include \"http/page_assets.h\"\n\nnamespace {\n\n")
set(rows "")
set(index 0)
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kFile${index}[] = {\n    ${bytes}};\n\n")
  string(APPEND rows "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst PageAsset kPageAssets[] = {\n${rows}};\n"
  "const std::size_t kPageAssetCount = sizeof kPageAssets / sizeof kPageAssets[0];\n")
file(WRITE ${OUT} "${body}")
