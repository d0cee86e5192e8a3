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
# The window's flows convert machines made by the sample generator, and show the
# acknowledgements the build writes.
if(TARGET test_apps_import_desktop_ocWindowController_test)
  add_dependencies(test_apps_import_desktop_ocWindowController_test ombrel-sample-hdd
                   ombrel-acknowledgments)
endif()
# The Windows guest's helper machine runs on the stand-in engine.
if(TARGET test_apps_import_desktop_ocWindowFlows_test)
  add_dependencies(test_apps_import_desktop_ocWindowFlows_test ombrel-sample-hdd
                   ombrel_stand_in_engine)
endif()
# The smoke run on a real display: the window, its sheets and alerts through a conversion,
# with pictures of the screen in <build>/screenshots (also `make app-shots`).
add_executable(ombrel_app_shots ${CMAKE_CURRENT_LIST_DIR}/programs/appShots.cpp
               ${CMAKE_SOURCE_DIR}/tests/common/testEnvironment.cpp
               ${CMAKE_SOURCE_DIR}/tests/qt/qtTestMain.cpp)
target_link_libraries(ombrel_app_shots PRIVATE ombrel_desktop ombrel_testsupport Qt6::Test
                      GTest::gmock)
target_include_directories(ombrel_app_shots PRIVATE ${CMAKE_CURRENT_LIST_DIR})
set_target_properties(ombrel_app_shots PROPERTIES AUTOMOC ON)
target_compile_definitions(ombrel_app_shots PRIVATE OMBREL_QT_WIDGETS=1
   OMBREL_QT_LEAKS="${CMAKE_SOURCE_DIR}/tests/qt/qtLeaks.supp"
   OMBREL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OMBREL_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(ombrel_app_shots ombrel-importer ombrel-sample-hdd)
add_test(NAME app_shots_xvfb
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/programs/xvfbRun.sh $<TARGET_FILE:ombrel_app_shots>)
set_tests_properties(app_shots_xvfb PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
                     ENVIRONMENT OMBREL_BUILD_DIR=${CMAKE_BINARY_DIR})
# The window's alerts and questions read machines made by the sample generator.
if(TARGET test_apps_import_desktop_ocWindowAlerts_test)
  add_dependencies(test_apps_import_desktop_ocWindowAlerts_test ombrel-sample-hdd)
endif()
# The keyboard's road through the real dialogs converts a machine made by the sample generator.
if(TARGET test_apps_import_desktop_ocWindowKeyboard_test)
  add_dependencies(test_apps_import_desktop_ocWindowKeyboard_test ombrel-sample-hdd)
endif()
# The program's own roads to its end run the program itself.
if(TARGET test_apps_import_desktop_ocMain_test)
  add_dependencies(test_apps_import_desktop_ocMain_test ombrel-importer)
endif()
