# The stand-in for the host product's virtual-machine engine, which the helper-machine tests
# run as a child process: <build>/tests/standInEngine/torvan-tvx.
add_executable(ombrel_stand_in_engine ${CMAKE_CURRENT_LIST_DIR}/programs/standInEngine.cpp)
set_target_properties(ombrel_stand_in_engine PROPERTIES
   OUTPUT_NAME torvan-tvx
   RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/standInEngine)

foreach(test test_apps_lib_foreignVmImport_reconfig_test
             test_apps_lib_foreignVmImport_reconfigImport_test
             test_apps_import_console_importConsole_test)
  if(TARGET ${test})
    add_dependencies(${test} ombrel_stand_in_engine)
  endif()
endforeach()
# The whole road runs the importer on a disk made by the sample generator.
if(TARGET test_apps_lib_foreignVmImport_reconfigImport_test)
  add_dependencies(test_apps_lib_foreignVmImport_reconfigImport_test ombrel-import
                   ombrel-sample-hdd)
endif()
if(TARGET test_apps_lib_foreignVmImport_vpcImport_test)
  add_dependencies(test_apps_lib_foreignVmImport_vpcImport_test ombrel-import)
endif()
