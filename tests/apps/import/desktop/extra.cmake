# The converter's information run reads a machine made by the sample generator.
if(TARGET test_apps_import_desktop_ocConverter_test)
  add_dependencies(test_apps_import_desktop_ocConverter_test ombrel-sample-hdd)
endif()
