# The microphone across the processes of a fresh simulated machine with the
# video path running: the audio delay from the bridge's input to the
# recorder, the picture-to-sound offset and the player's missed cycles
# (AudioMachineBench).
if(TARGET OstrelApp AND TARGET OstrelViewer AND TARGET OstrelRecorder AND TARGET OstrelMachineTestSupport)
  ostrel_add_machine_bench(AudioMachineBench)
endif()
