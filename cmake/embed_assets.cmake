# Writes a C++ source that carries the start page's files, the tray image and the page
# process's extension as byte arrays. Run at build time:
# cmake -DASSET_DIR=... -DTRAY_IMAGE=... -DWEB_EXTENSION=... -DOUT=... -P embed_assets.cmake

# Appends the bytes of `path` to `body` as the array `name`, and sets `name`_size.
function(append_bytes name path)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(body "${body}const unsigned char ${name}[] = {${bytes}0x00};\n" PARENT_SCOPE)
  set(${name}_size ${size} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT files)
set(body "// Generated at build time from the start page's files. Do not edit.\n#include \"gui/embedded_assets.h\"\n\nnamespace {\n")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  append_bytes(asset_${i} ${ASSET_DIR}/${f})
  string(APPEND entries "  set.files.push_back({\"/${f}\", asset_${i}, ${asset_${i}_size}});\n")
  math(EXPR i "${i} + 1")
endforeach()
append_bytes(tray_image ${TRAY_IMAGE})
append_bytes(web_extension ${WEB_EXTENSION})
string(APPEND body "}  // namespace\n\nnamespace quorvik {\n\n")
string(APPEND body "AssetSet embedded_start_page() {\n  AssetSet set;\n${entries}  return set;\n}\n\n")
string(APPEND body "EmbeddedAsset embedded_tray_image() { return {\"/icons/icon.png\", tray_image, ${tray_image_size}}; }\n\n")
string(APPEND body "EmbeddedAsset embedded_web_extension() {\n  return {\"/quorvik-web-extension.so\", web_extension, ${web_extension_size}};\n}\n\n")
string(APPEND body "}  // namespace quorvik\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
