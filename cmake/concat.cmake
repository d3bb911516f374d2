# cmake -DOUT=file -DPARTS="a|b" -P concat.cmake : OUT = a + b
string(REPLACE "|" ";" PARTS "${PARTS}")
file(WRITE "${OUT}.tmp" "")
foreach(p ${PARTS})
  file(READ "${p}" _c)
  file(APPEND "${OUT}.tmp" "${_c}")
endforeach()
file(RENAME "${OUT}.tmp" "${OUT}")
