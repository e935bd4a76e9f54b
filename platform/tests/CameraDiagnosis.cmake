# Why a camera shows black, told from system-log texts.
ostrel_add_test(CameraDiagnosisTests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CameraDiagnosisTests.cpp
  LIBRARIES CameraDiagnosis)
