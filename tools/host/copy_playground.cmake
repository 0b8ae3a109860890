# Copies the playground page from SRC to OUT: the page's own files, and from SRC/node_modules the
# browser builds of its libraries with their licences into OUT/lib. Files already up to date are
# left alone. Missing libraries are reported, not fatal: serve names them when it starts.
file(GLOB page ${SRC}/*.html ${SRC}/*.js ${SRC}/*.css)
file(COPY ${page} DESTINATION ${OUT})
set(libs
  uplot/dist/uPlot.esm.js uplot/dist/uPlot.min.css uplot/LICENSE
  apache-arrow/Arrow.es2015.min.js apache-arrow/LICENSE.txt apache-arrow/NOTICE.txt)
foreach(lib ${libs})
  set(from ${SRC}/node_modules/${lib})
  if(NOT EXISTS ${from})
    message(WARNING "playground: ${from} is missing (run scripts/setup)")
    continue()
  endif()
  get_filename_component(name ${lib} NAME)
  if(name MATCHES "^(LICENSE|NOTICE)")
    # One licence file per library, named after it.
    string(REGEX REPLACE "/.*" "" package ${lib})
    string(REGEX REPLACE "\\.txt$" "" name ${name})
    configure_file(${from} ${OUT}/lib/${name}-${package}.txt COPYONLY)
  else()
    file(COPY ${from} DESTINATION ${OUT}/lib)
  endif()
endforeach()
