# Batches: files of one folder compiled two at a time as one unit, so the templates they share are compiled
# once a pair. A pair costs about 70 % of its two files apart, four 55 %, eight 40 %; but touching one file
# recompiles its partner too, and a small file beside a large one would rebuild slower than it did alone
# before the checked build had its precompiled headers and -Og. So partners are files of like size, and a
# batch is two files. A file with no partner of at least two thirds its size is compiled alone: beside one
# half its size a test file of the util folder recompiled 15 % slower than it did alone before. Names a
# file keeps to itself differ from its folder's others, so a batch compiles.
set(BRIMVALE_BATCH_SIZE 2)

# Writes the batches of `sources` (files below `base`, which is on the include path) into
# <binary folder>/batches/<name>_<n>.cpp and sets `out` to them, the largest files first, each batch of
# neighbours in size. A batch includes its files by their path below `base`: CMake's own unity build
# names them by absolute path, which puts the checkout's folder into the compile and keeps a clone
# elsewhere from the cache's objects. A batch is rewritten only when its list changes; the pairs follow
# the sizes of the last configuration.
function(brimvale_batches out name base)
  set(sized "")
  foreach(source ${ARGN})
    file(SIZE ${source} size)
    list(APPEND sized "${size}:${source}")
  endforeach()
  list(SORT sized COMPARE NATURAL ORDER DESCENDING)
  set(batches "")
  set(batch "")
  set(count 0)
  foreach(entry ${sized})
    string(REGEX REPLACE ":.*$" "" size "${entry}")
    string(REGEX REPLACE "^[0-9]+:" "" source "${entry}")
    if(count GREATER 0)
      math(EXPR room "${size} * 3 - ${first_size} * 2")
      if(room LESS 0)
        brimvale_write_batch()
      endif()
    endif()
    if(count EQUAL 0)
      set(first_size ${size})
    endif()
    file(RELATIVE_PATH relative ${base} ${source})
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL BRIMVALE_BATCH_SIZE)
      brimvale_write_batch()
    endif()
  endforeach()
  if(count GREATER 0)
    brimvale_write_batch()
  endif()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

macro(brimvale_write_batch)
  list(LENGTH batches written)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}_${written}.cpp CONTENT "${batch}")
  list(APPEND batches ${CMAKE_CURRENT_BINARY_DIR}/batches/${name}_${written}.cpp)
  set(batch "")
  set(count 0)
endmacro()
