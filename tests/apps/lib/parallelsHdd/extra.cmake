# The end-to-end tests run the built console importer.
if(TARGET test_apps_lib_parallelsHdd_hddImport_test AND TARGET ombrel-import)
  add_dependencies(test_apps_lib_parallelsHdd_hddImport_test ombrel-import)
endif()
