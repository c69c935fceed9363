# quorvel_add_rig_test(NAME name COMMAND cmd [args...] [RIG_ARGS args...])
# Registers a test that runs inside its own desktop rig: a fresh Xvfb display, a window manager and
# a PulseAudio daemon with a pipe source, all stopped when the command ends (see rig/README.md).
set(QUORVEL_RIG ${CMAKE_CURRENT_LIST_DIR}/rig CACHE INTERNAL "")
function(quorvel_add_rig_test)
  cmake_parse_arguments(RIG "" "NAME" "COMMAND;RIG_ARGS" ${ARGN})
  add_test(NAME ${RIG_NAME} COMMAND python3 ${QUORVEL_RIG} run ${RIG_RIG_ARGS} -- ${RIG_COMMAND})
  set_tests_properties(${RIG_NAME} PROPERTIES LABELS desktop TIMEOUT 300)
endfunction()

if(QUORVEL_TESTS)
  quorvel_add_rig_test(NAME rig_selftest COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/selftest.py)
  # The same with openbox's start-up held past its check property, as on a loaded machine: the
  # rig's readiness must still leave the first window of the command focused.
  quorvel_add_rig_test(NAME rig_selftest_slow_wm COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/selftest.py
                       RIG_ARGS --wm-start-delay 2)
endif()
