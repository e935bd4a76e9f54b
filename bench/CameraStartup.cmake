# The camera's start-up across the processes of a simulated machine: each of
# a fresh bridge's first frames by stage, beside the steady state of the
# same run (CameraStartupBench).
if(TARGET OstrelApp AND TARGET OstrelViewer AND TARGET OstrelRecorder AND TARGET OstrelMachineTestSupport)
  ostrel_add_machine_bench(CameraStartupBench)
endif()
