# Writes the assembly and C++ sources that build the page's files into the
# executable: every file under the ui folder becomes a read-only blob (via
# .incbin, so large pictures cost nothing at configure time) and one entry of
# the table that UIFiles() returns.
# Inputs: UI_DIR (the ui folder), OUT_DIR.
file(GLOB_RECURSE _files RELATIVE "${UI_DIR}" "${UI_DIR}/*")
list(SORT _files)
set(_asm "")
set(_decl "")
set(_table "")
set(_i 0)
foreach(_f ${_files})
  set(_asm "${_asm}  .balign 16\n  .globl qln_ui_${_i}_begin\nqln_ui_${_i}_begin:\n  .incbin \"${UI_DIR}/${_f}\"\n  .globl qln_ui_${_i}_end\nqln_ui_${_i}_end:\n  .byte 0\n")
  set(_decl "${_decl}extern \"C\" const char qln_ui_${_i}_begin[];\nextern \"C\" const char qln_ui_${_i}_end[];\n")
  set(_table "${_table}      {\"${_f}\", std::string_view(qln_ui_${_i}_begin, static_cast<size_t>(qln_ui_${_i}_end - qln_ui_${_i}_begin))},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE "${OUT_DIR}/ui_blobs.S.tmp"
  "// Generated from the ui folder; do not edit.\n  .section .rodata\n${_asm}#ifdef __ELF__\n  .section .note.GNU-stack,\"\",@progbits\n#endif\n")
file(WRITE "${OUT_DIR}/ui_files.cc.tmp"
  "// Generated from the ui folder; do not edit.\n#include \"launcher/page_server.h\"\n\n${_decl}\nnamespace launcher {\nconst std::vector<EmbeddedFile>& UIFiles() {\n  static const std::vector<EmbeddedFile> files = {\n${_table}  };\n  return files;\n}\n}  // namespace launcher\n")
# Only touch the outputs when they change, so edits of a picture rebuild
# just the blob object (its dependency list names every file).
foreach(_o ui_blobs.S ui_files.cc)
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT_DIR}/${_o}.tmp" "${OUT_DIR}/${_o}")
  file(REMOVE "${OUT_DIR}/${_o}.tmp")
endforeach()
