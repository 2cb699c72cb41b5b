cmake_minimum_required(VERSION 3.25)
# The DLL's export and import tables, read with the toolchain's objdump on the build machine:
# exactly the four host entry points under their plain names, and imports from system DLLs only
# (the C++ runtime, libgcc and the threads library are linked in).
#   cmake -DOBJDUMP=<objdump> -DDLL=<dll> -P CheckDllTables.cmake
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed: ${rc}")
endif()

# Export names: the lines of the [Ordinal/Name Pointer] table, up to the next blank line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${DLL} has no export name table")
endif()
string(SUBSTRING "${dump}" ${at} -1 rest)
# Square brackets would confuse CMake's lists: each "[   0] Name" becomes "(   0) Name" first.
string(REPLACE "[" "(" rest "${rest}")
string(REPLACE "]" ")" rest "${rest}")
string(REGEX MATCH "Table\n(([ \t]+\\([ 0-9]+\\) [^\n]+\n)*)" block "${rest}")
string(REGEX MATCHALL "\\) [^\n]+" entries "${CMAKE_MATCH_1}")
set(exports "")
foreach(e ${entries})
  string(REGEX REPLACE "^\\) " "" name "${e}")
  list(APPEND exports "${name}")
endforeach()
list(SORT exports)
set(expected DestroyObject GetClassNames GetClassObject SetPlatformCapabilities)
if(NOT exports STREQUAL expected)
  message(FATAL_ERROR "exports of ${DLL}: '${exports}', expected exactly '${expected}'")
endif()

# Imported DLLs: only those every Windows system has.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(system_dlls kernel32.dll msvcrt.dll ws2_32.dll user32.dll advapi32.dll ntdll.dll)
set(seen "")
foreach(i ${imports})
  string(REGEX REPLACE "^DLL Name: " "" name "${i}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  list(APPEND seen "${name}")
  if(NOT lower IN_LIST system_dlls)
    message(FATAL_ERROR "${DLL} imports ${name}, which is not a system DLL (imports: ${imports})")
  endif()
endforeach()
if(NOT seen)
  message(FATAL_ERROR "no import table found in ${DLL}")
endif()
message(STATUS "exports: ${exports}; imports: ${seen}")
