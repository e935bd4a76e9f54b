# The camera across the processes of a fresh simulated machine: end-to-end
# latency, each process's peak memory, kill-to-admission of the next bridge
# and the surfaces the bridge and the viewer share (CameraMachineBench).
if(TARGET OstrelApp AND TARGET OstrelViewer AND TARGET OstrelRecorder AND TARGET OstrelMachineTestSupport)
  ostrel_add_machine_bench(CameraMachineBench)
endif()
