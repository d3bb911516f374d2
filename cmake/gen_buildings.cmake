# Compiles the campus building tables into C++:
#   cmake -DIN=buildings.tsv -DOUT=buildings_data.cpp -P gen_buildings.cmake
#
# Input lines: "building<TAB>official name" and "alias<TAB>nickname<TAB>official
# name"; '#' starts a comment line; empty lines are skipped; CRLF and a UTF-8
# byte-order mark are accepted. The script refuses the file, naming the line,
# when an official name is listed twice, when two official names normalise
# alike (full Unicode lower case, then blanks, '-' and '.' removed, as the
# program matches them), when a nickname points to a name that is not listed,
# or when a line is malformed. Runs on the build host only, so cross-builds
# need no extra tool.
cmake_policy(VERSION 3.25)

if(NOT DEFINED IN OR NOT DEFINED OUT)
  message(FATAL_ERROR "usage: cmake -DIN=buildings.tsv -DOUT=buildings_data.cpp -P gen_buildings.cmake")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/unicode_lower.cmake")

# CMake's list syntax gives ';', '[', ']' and '\' meanings of their own, so
# while lines sit in lists those four are carried as the control bytes 1-4,
# which a name may not contain anyway.
string(ASCII 1 _SEMI)
string(ASCII 2 _LBR)
string(ASCII 3 _RBR)
string(ASCII 4 _BSL)

function(_decode text out)
  string(REPLACE "${_SEMI}" ";" text "${text}")
  string(REPLACE "${_LBR}" "[" text "${text}")
  string(REPLACE "${_RBR}" "]" text "${text}")
  string(REPLACE "${_BSL}" "\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(_fail line what)
  _decode("${what}" what)
  message(FATAL_ERROR "${IN}:${line}: ${what}")
endfunction()

# The program's normalisation: lower case (full Unicode), then no blanks,
# '-' or '.'. Works on encoded text; the placeholder bytes are left alone.
function(_normalise text out)
  string(TOLOWER "${text}" text)
  string(HEX "${text}" hex)
  if(hex MATCHES "^(..)*[89a-f]")  # any byte >= 0x80: a non-ASCII character
    foreach(from to IN ZIP_LISTS LUMORA_LOWER_FROM LUMORA_LOWER_TO)
      string(REPLACE "${from}" "${to}" text "${text}")
    endforeach()
  endif()
  string(REPLACE " " "" text "${text}")
  string(REPLACE "-" "" text "${text}")
  string(REPLACE "." "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A C++ string literal: printable ASCII as is (with '"', '\' and '?'
# escaped), every other byte as a three-digit octal escape, which cannot run
# into the next character the way \x can.
function(_cpp_literal text out)
  _decode("${text}" text)
  string(HEX "${text}" hex)
  string(LENGTH "${hex}" n)
  set(lit "\"")
  set(i 0)
  while(i LESS n)
    string(SUBSTRING "${hex}" ${i} 2 h)
    math(EXPR v "0x${h}")
    if(v EQUAL 34)
      string(APPEND lit "\\\"")
    elseif(v EQUAL 92)
      string(APPEND lit "\\\\")
    elseif(v EQUAL 63)
      string(APPEND lit "\\?")
    elseif(v GREATER_EQUAL 32 AND v LESS 127)
      string(ASCII ${v} c)
      string(APPEND lit "${c}")
    else()
      math(EXPR o1 "${v} / 64")
      math(EXPR o2 "(${v} / 8) % 8")
      math(EXPR o3 "${v} % 8")
      string(APPEND lit "\\${o1}${o2}${o3}")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  string(APPEND lit "\"")
  set(${out} "${lit}" PARENT_SCOPE)
endfunction()

# A name must be non-empty, free of control characters and of surrounding
# blanks (the matcher trims what the user types, not the table), and keep
# something to match after normalisation.
function(_check_name line what text)
  if(text STREQUAL "")
    _fail(${line} "empty ${what}")
  endif()
  string(HEX "${text}" hex)
  if(hex MATCHES "^(..)*(0[5-9a-f]|1[0-9a-f]|7f)")
    _fail(${line} "${what} \"${text}\" contains a control character")
  endif()
  if(text MATCHES "^ " OR text MATCHES " $")
    _fail(${line} "${what} \"${text}\" begins or ends with a blank")
  endif()
  _normalise("${text}" norm)
  if(norm STREQUAL "")
    _fail(${line} "${what} \"${text}\" has nothing left to match once blanks, '-' and '.' are removed")
  endif()
endfunction()

file(READ "${IN}" _content)
string(HEX "${_content}" _hex)
if(_hex MATCHES "^(..)*0[1-4]")
  message(FATAL_ERROR "${IN}: contains control bytes 0x01-0x04")
endif()
if(_hex MATCHES "^efbbbf")
  string(SUBSTRING "${_content}" 3 -1 _content)
endif()
string(REPLACE "\\" "${_BSL}" _content "${_content}")
string(REPLACE ";" "${_SEMI}" _content "${_content}")
string(REPLACE "[" "${_LBR}" _content "${_content}")
string(REPLACE "]" "${_RBR}" _content "${_content}")
string(REPLACE "\n" ";" _lines "${_content}")

set(_names "")        # official names, encoded
set(_name_lines "")
set(_norms "")        # their normalised forms
set(_alias_nicks "")
set(_alias_targets "")
set(_alias_lines "")
set(_lineno 0)
foreach(_l IN LISTS _lines)
  math(EXPR _lineno "${_lineno} + 1")
  string(REGEX REPLACE "\r$" "" _l "${_l}")
  if(_l STREQUAL "" OR _l MATCHES "^#")
    continue()
  endif()
  string(REPLACE "\t" ";" _f "${_l}")
  list(LENGTH _f _nf)
  list(GET _f 0 _kind)
  if(_kind STREQUAL "building")
    if(NOT _nf EQUAL 2)
      _fail(${_lineno} "a building line is \"building<TAB>official name\"")
    endif()
    list(GET _f 1 _n)
    _check_name(${_lineno} "official name" "${_n}")
    list(FIND _names "${_n}" _dup)
    if(_dup GREATER_EQUAL 0)
      list(GET _name_lines ${_dup} _first)
      _fail(${_lineno} "official name \"${_n}\" is already listed on line ${_first}")
    endif()
    _normalise("${_n}" _norm)
    list(FIND _norms "${_norm}" _alike)
    if(_alike GREATER_EQUAL 0)
      list(GET _names ${_alike} _other)
      list(GET _name_lines ${_alike} _first)
      _fail(${_lineno} "official name \"${_n}\" matches like \"${_other}\" on line ${_first}")
    endif()
    list(APPEND _names "${_n}")
    list(APPEND _name_lines ${_lineno})
    list(APPEND _norms "${_norm}")
  elseif(_kind STREQUAL "alias")
    if(NOT _nf EQUAL 3)
      _fail(${_lineno} "an alias line is \"alias<TAB>nickname<TAB>official name\"")
    endif()
    list(GET _f 1 _n)
    list(GET _f 2 _o)
    _check_name(${_lineno} "nickname" "${_n}")
    list(FIND _alias_nicks "${_n}" _dup)
    if(_dup GREATER_EQUAL 0)
      list(GET _alias_lines ${_dup} _first)
      _fail(${_lineno} "nickname \"${_n}\" is already listed on line ${_first}")
    endif()
    list(APPEND _alias_nicks "${_n}")
    list(APPEND _alias_targets "${_o}")
    list(APPEND _alias_lines ${_lineno})
  else()
    _fail(${_lineno} "unknown line kind \"${_kind}\" (expected building or alias)")
  endif()
endforeach()

# Nicknames may come before or after their building's line.
set(_aliases_cpp "")
foreach(_n _o _line IN ZIP_LISTS _alias_nicks _alias_targets _alias_lines)
  list(FIND _names "${_o}" _known)
  if(_known LESS 0)
    _fail(${_line} "nickname \"${_n}\" points to \"${_o}\", which is not an official name")
  endif()
  _cpp_literal("${_n}" _nl)
  _cpp_literal("${_o}" _ol)
  string(APPEND _aliases_cpp "    {${_nl}, ${_ol}},\n")
endforeach()
set(_names_cpp "")
foreach(_n IN LISTS _names)
  _cpp_literal("${_n}" _nl)
  string(APPEND _names_cpp "    ${_nl},\n")
endforeach()

set(_text "// Generated from data/buildings.tsv by cmake/gen_buildings.cmake. Do not edit.
#include \"buildings_data.h\"

namespace lumora {

const std::vector<std::string> CAMPUS_BUILDINGS = {
${_names_cpp}};

const std::vector<std::pair<std::string, std::string>> ALIASES = {
${_aliases_cpp}};

}  // namespace lumora
")
# Rewrite only on change, so an unchanged table compiles nothing again.
if(EXISTS "${OUT}")
  file(READ "${OUT}" _old)
  if(_old STREQUAL _text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${_text}")
