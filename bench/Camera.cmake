# The camera's frame pipeline: one forwarding tick next to one black-frame
# tick and a memcpy of one frame, measured in the same run.
if(TARGET OstrelCameraExtension)
  add_executable(CameraTickBench
    ${CMAKE_CURRENT_LIST_DIR}/CameraTickBench.cpp
    ${PROJECT_SOURCE_DIR}/camera/tests/CameraTestSupport.cpp)
  ostrel_target_defaults(CameraTickBench)
  target_include_directories(CameraTickBench PRIVATE ${PROJECT_SOURCE_DIR}/camera/tests)
  target_link_libraries(CameraTickBench PRIVATE OstrelCameraExtension)
endif()

# What the camera's timer costs as work and wake-ups: per-thread CPU time and
# context switches on the real clock, instructions per tick under callgrind.
if(TARGET OstrelCameraExtension)
  add_executable(CameraTimerCostBench ${CMAKE_CURRENT_LIST_DIR}/CameraTimerCostBench.cpp)
  ostrel_target_defaults(CameraTimerCostBench)
  target_link_libraries(CameraTimerCostBench PRIVATE OstrelCameraExtension)
endif()
