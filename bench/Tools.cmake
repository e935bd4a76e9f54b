# What the frame stamp and the frame hash cost per frame, next to a memcpy of
# one program frame measured in the same run: the generator stamps every
# frame and the viewer hashes and tests every frame it receives.
if(TARGET OstrelProgramMarks)
  add_executable(FrameStampBench ${CMAKE_CURRENT_LIST_DIR}/FrameStampBench.cpp)
  ostrel_target_defaults(FrameStampBench)
  target_link_libraries(FrameStampBench PRIVATE OstrelProgramMarks OstrelShared)
endif()
