# Script mode (cmake -DCHECK=<file> -DSTAMP=<file> -P): fails when a file of one layer
# includes a header of a layer outside its DEPS (directly or through them). CHECK sets
# LAYER, FILES (the layer's own files), OWNED (every layer's headers, relative to src/) and
# ALLOWED (the headers of the layer and of its dependencies).
include(${CHECK})
set(faults "")
foreach(file ${FILES})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*$" "\\1" header "${line}")
    list(FIND OWNED "${header}" owned)
    list(FIND ALLOWED "${header}" allowed)
    if(owned GREATER -1 AND allowed EQUAL -1)
      string(APPEND faults "\n  ${file} includes \"${header}\"")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "${LAYER} includes headers of layers outside its DEPS:${faults}")
endif()
file(TOUCH ${STAMP})
