# Build conventions shared by every folder.
#
# Layers: "lib" (host support, disk library, extent formats, cryptography), "engine"
# (import engine and the disk readers above the library) and "desktop" (the desktop
# application and its Qt additions, the only layer that uses Qt; the fuzz tree leaves it out).
# Each module folder is an OBJECT library of its own; its objects go into one static archive
# per layer, so that the modules of a layer may call each other freely (the linker resolves
# references within an archive).

set(OMBREL_WARNINGS -Wall -Wextra)
set(OMBREL_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

add_compile_options(${OMBREL_WARNINGS}
                    # Source paths in check messages are relative to the source root.
                    -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(OMBREL_FUZZ)
  # Undefined behaviour stops the run like a memory error does, so that a fuzz test fails on
  # any report instead of printing it and passing.
  add_compile_options(-fsanitize=fuzzer-no-link -DOMBREL_FUZZING=1 ${OMBREL_SAN_FLAGS})
  add_link_options(${OMBREL_SAN_FLAGS})
elseif(OMBREL_SANITIZE)
  add_compile_options(${OMBREL_SAN_FLAGS})
  add_link_options(${OMBREL_SAN_FLAGS})
elseif(OMBREL_TSAN)
  # ThreadSanitizer, for the tests of state that both threads of the desktop application
  # share (`make tsan-test` builds and runs only those).
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(OMBREL_INCLUDE_DIRS ${CMAKE_SOURCE_DIR}/lib/public ${CMAKE_SOURCE_DIR}/lib
                        ${CMAKE_SOURCE_DIR}/apps/lib ${CMAKE_SOURCE_DIR})
set_property(GLOBAL PROPERTY OMBREL_LAYER_lib "")
set_property(GLOBAL PROPERTY OMBREL_LAYER_engine "")
set_property(GLOBAL PROPERTY OMBREL_LAYER_desktop "")
set_property(GLOBAL PROPERTY OMBREL_DESKTOP_QT "")
if(OMBREL_FUZZ)
  set(OMBREL_LAYERS lib engine)
else()
  set(OMBREL_LAYERS lib engine desktop)
endif()

# Adds every immediate sub-folder of DIR that has a CMakeLists.txt.
function(ombrel_add_module_dirs dir)
  # CONFIGURE_DEPENDS: a module folder added later joins an existing build tree too.
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir}
       ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    set(path ${CMAKE_SOURCE_DIR}/${dir}/${child})
    if(IS_DIRECTORY ${path} AND EXISTS ${path}/CMakeLists.txt)
      get_property(seen GLOBAL PROPERTY OMBREL_SEEN_DIRS)
      if(NOT path IN_LIST seen)
        set_property(GLOBAL APPEND PROPERTY OMBREL_SEEN_DIRS ${path})
        add_subdirectory(${path})
      endif()
    endif()
  endforeach()
endfunction()

# In a module folder: ombrel_module(LAYER [EXCLUDE file...] [QT component...]). Compiles every
# .c/.cpp of the folder into an OBJECT library named after the folder's path and adds it to
# LAYER. A desktop module runs moc over its headers and uses the Qt components it names
# (Core when it names none); a layer the tree does not build is skipped.
function(ombrel_module layer)
  cmake_parse_arguments(M "" "" "EXCLUDE;QT" ${ARGN})
  if(NOT layer IN_LIST OMBREL_LAYERS)
    return()
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "mod_${rel}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(${name} OBJECT ${srcs})
  target_include_directories(${name} PRIVATE ${OMBREL_INCLUDE_DIRS} ${CMAKE_CURRENT_SOURCE_DIR}
                             ${LIBXML2_INCLUDE_DIRS})
  if(layer STREQUAL "desktop")
    if(NOT M_QT)
      set(M_QT Core)
    endif()
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    target_sources(${name} PRIVATE ${headers})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    foreach(component ${M_QT})
      target_link_libraries(${name} PRIVATE Qt6::${component})
      set_property(GLOBAL APPEND PROPERTY OMBREL_DESKTOP_QT Qt6::${component})
    endforeach()
    target_compile_definitions(${name} PRIVATE
      OMBREL_HOST_BUNDLE_ID="${OMBREL_HOST_BUNDLE_ID}"
      OMBREL_IMPORTER_BUNDLE_ID="${OMBREL_IMPORTER_BUNDLE_ID}"
      OMBREL_PARALLELS_DOMAIN="${OMBREL_PARALLELS_DOMAIN}")
  endif()
  target_compile_definitions(${name} PRIVATE OMBREL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY OMBREL_LAYER_${layer} ${name})
  set(OMBREL_MODULE_TARGET ${name} PARENT_SCOPE)
endfunction()

# Creates the layer archives and the targets everything links: ombrel_lib, ombrel_engine and
# (outside the fuzz tree) ombrel_desktop. They link their archive whole, so that a module
# reached only through an optional (weak) reference is part of the program whenever it exists.
function(ombrel_finish_layers)
  foreach(layer ${OMBREL_LAYERS})
    get_property(mods GLOBAL PROPERTY OMBREL_LAYER_${layer})
    add_library(ombrel_${layer}_archive STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
    foreach(m ${mods})
      target_sources(ombrel_${layer}_archive PRIVATE $<TARGET_OBJECTS:${m}>)
    endforeach()
    target_include_directories(ombrel_${layer}_archive PUBLIC ${OMBREL_INCLUDE_DIRS})
    add_library(ombrel_${layer} INTERFACE)
    target_link_libraries(ombrel_${layer} INTERFACE
                          "$<LINK_LIBRARY:WHOLE_ARCHIVE,ombrel_${layer}_archive>")
  endforeach()
  # Each archive carries the system libraries its objects call, so CMake places them after
  # that archive on every link line: the linker's --as-needed drops a library that no object
  # before it uses, whatever order a program lists the layers in.
  set(system_libs OpenSSL::Crypto OpenSSL::SSL ZLIB::ZLIB LibXml2::LibXml2 ICU::uc ICU::i18n
                  Threads::Threads ${CMAKE_DL_LIBS})
  target_link_libraries(ombrel_lib_archive INTERFACE ${system_libs})
  target_link_libraries(ombrel_engine_archive INTERFACE ombrel_lib ${system_libs})
  target_link_libraries(ombrel_engine INTERFACE ombrel_lib)
  if(TARGET ombrel_desktop)
    get_property(qt GLOBAL PROPERTY OMBREL_DESKTOP_QT)
    list(REMOVE_DUPLICATES qt)
    target_link_libraries(ombrel_desktop_archive INTERFACE ombrel_engine ombrel_lib ${qt}
                          ${system_libs})
    target_link_libraries(ombrel_desktop INTERFACE ombrel_engine ombrel_lib)
  endif()
endfunction()
