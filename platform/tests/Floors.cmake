# The floor check of the test command (scripts/check-floors), on small trees
# of its own with one include seeded in each.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME FloorCheckTests
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/FloorCheckTests.py ${PROJECT_SOURCE_DIR}/scripts/check-floors)
