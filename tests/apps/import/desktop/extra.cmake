# The converter's information run reads a machine made by the sample generator.
if(TARGET test_apps_import_desktop_ocConverter_test)
  add_dependencies(test_apps_import_desktop_ocConverter_test ombrel-sample-hdd)
endif()
# The acknowledgements test reads the document the build writes, through Qt's PDF classes.
if(TARGET test_apps_import_desktop_acknowledgments_test)
  add_dependencies(test_apps_import_desktop_acknowledgments_test ombrel-acknowledgments)
  target_link_libraries(test_apps_import_desktop_acknowledgments_test PRIVATE Qt6::Pdf
                        Qt6::PdfWidgets)
endif()
# The window's flows convert machines made by the sample generator.
if(TARGET test_apps_import_desktop_ocWindowController_test)
  add_dependencies(test_apps_import_desktop_ocWindowController_test ombrel-sample-hdd)
endif()
