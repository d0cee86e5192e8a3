# The console importer's tests run the built executable.
if(TARGET test_apps_import_console_importConsole_test AND TARGET ombrel-import)
  add_dependencies(test_apps_import_console_importConsole_test ombrel-import)
endif()
if(TARGET test_apps_import_console_importFaults_test AND TARGET ombrel-import)
  add_dependencies(test_apps_import_console_importFaults_test ombrel-import)
endif()
