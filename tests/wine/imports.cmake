# Checks that a Windows executable imports only DLLs that Windows ships:
#   cmake -DOBJDUMP=... -DEXE=... -P imports.cmake
# Everything else (libstdc++, winpthread, libgcrypt, zlib) is linked in.
cmake_minimum_required(VERSION 3.25)
set(_system ADVAPI32 BCRYPT COMCTL32 COMDLG32 CRYPT32 DWMAPI GDI32 KERNEL32 MSVCRT OLE32
  OLEAUT32 SHELL32 SHLWAPI USER32 UXTHEME VERSION WINHTTP WS2_32 IPHLPAPI SECUR32 NTDLL
  USERENV DBGHELP RPCRT4 SHCORE)
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${EXE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" _lines "${_out}")
if(NOT _lines)
  message(FATAL_ERROR "${EXE}: no imported DLLs found")
endif()
set(_bad "")
foreach(_line ${_lines})
  string(REGEX REPLACE "DLL Name: ([^ \t]+)[ \t]*$" "\\1" _dll "${_line}")
  string(TOUPPER "${_dll}" _upper)
  string(REGEX REPLACE "\\.DLL$" "" _upper "${_upper}")
  message(STATUS "${_dll}")
  if(NOT _upper IN_LIST _system)
    list(APPEND _bad ${_dll})
  endif()
endforeach()
if(_bad)
  message(FATAL_ERROR "${EXE} imports DLLs that Windows does not ship: ${_bad}")
endif()
