# Fails when one of FILES includes a stand-in header of an Objective-C
# framework (the camera-extension framework, Foundation, SystemExtensions):
# those are the Linux twin's C++ classes, which the Apple build does not have.
set(forbidden "#[ \t]*include[ \t]*<(CoreMediaIO/CMIOExtension[A-Za-z]*|Foundation/[A-Za-z]+|SystemExtensions/[A-Za-z]+)\\.hpp>")
set(found "")
foreach(file IN LISTS FILES)
  file(STRINGS ${file} lines REGEX "${forbidden}")
  foreach(line IN LISTS lines)
    list(APPEND found "${file}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" report)
  message(FATAL_ERROR "The core includes the stand-in's Objective-C framework twins:\n${report}")
endif()
list(LENGTH FILES count)
message(STATUS "${count} core files include no Objective-C framework twin")
