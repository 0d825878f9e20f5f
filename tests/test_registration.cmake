# Registers a QtTest executable with ctest. Its main (KVORBEL_TEST_*MAIN) exits with 77 when a
# row was skipped and none failed, and ctest reports that as skipped; any failure or crash is a
# failure, whatever the executable printed before it.
function(kvorbel_register_test name label)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${label} SKIP_RETURN_CODE 77
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTWEBENGINE_DISABLE_SANDBOX=1;QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu")
endfunction()
