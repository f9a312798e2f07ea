# Fails when a program of this folder is not shown whole in the guide: each
# file is the text of one ```c block of docs/guide.md, and the two change
# together. Run as: cmake -DGUIDE=<guide.md> -DPROGRAMS=<folder> -P in_guide.cmake
file(READ ${GUIDE} guide)
file(GLOB programs ${PROGRAMS}/*.c)
set(missing "")
foreach(program ${programs})
  file(READ ${program} text)
  string(FIND "${guide}" "```c\n${text}```\n" at)
  if(at EQUAL -1)
    list(APPEND missing ${program})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " names)
  message(FATAL_ERROR "not shown whole in ${GUIDE} (change the file and the guide together):\n  ${names}")
endif()
