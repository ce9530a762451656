# cmake -DPROGRAM=<file> -DSONAMES=<soname>,<soname>... -P NotLinkedWith.cmake
# Fails when the program names one of the libraries as needed.
string(REPLACE "," ";" sonames "${SONAMES}")
execute_process(COMMAND readelf -dW ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the dynamic section of ${PROGRAM}")
endif()
foreach(soname IN LISTS sonames)
  string(FIND "${dynamic}" "[${soname}]" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} is linked with ${soname}, which it loads on its first call: an object of the "
      "program refers to a function of it that the library's list in platform/loader leaves out. The linker's map "
      "(-Wl,-Map=<file>) names the function under \"As-needed library included to satisfy reference\".")
  endif()
endforeach()
