# add_com_module: one in-process COM module from the shared kit.
#
#   add_com_module(<name>
#     DESCRIPTION <text>                 the version block's FileDescription
#     IDL <file>                         the module's contract; widl runs beside it
#     CONTRACT_TARGET <target>           a library of its identifiers and header
#     CORE_TARGET <target>               its classes, as a library tests link too
#     SOURCES <file>...                  its classes and its class table
#     RESOURCES <file>                   its own .rc lines (registry scripts, strings)
#     [IMPORTS <contract target>...]     contracts its IDL imports
#     [ASSEMBLY_MANIFEST <template> <file name>])  registration-free manifest
#
# Makes the DLL <name>.dll with the kit's entry points, exports, module
# manifest and version block (from project(VERSION)); the type library is
# embedded as TYPELIB 1 and written beside the contract's header.
include_guard(GLOBAL)

set(COM_KIT_DIR ${CMAKE_CURRENT_LIST_DIR}/../ComKit)
get_filename_component(COM_KIT_DIR ${COM_KIT_DIR} ABSOLUTE)
set(COM_MODULE_COMPANY "The CtrEvtBrdcstr developers")
set(COM_MODULE_COPYRIGHT "Copyright (c) 2026 The CtrEvtBrdcstr developers. MIT License.")
set(COM_MODULE_PRODUCT "CtrEvtBrdcstr Module")

# widl writes the time it ran into the type library: the commit's time
# replaces it (scripts/stamp-typelib), so two builds of a commit make the same
# module. A new commit stamps again: the clone's HEAD log changes with it.
execute_process(COMMAND git -C ${CMAKE_CURRENT_LIST_DIR} rev-parse --absolute-git-dir
                OUTPUT_VARIABLE _com_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _com_git_result ERROR_QUIET)
set(COM_TYPELIB_STAMP ${CMAKE_CURRENT_LIST_DIR}/../scripts/stamp-typelib)
get_filename_component(COM_TYPELIB_STAMP ${COM_TYPELIB_STAMP} ABSOLUTE)
set(COM_STAMP_DEPENDS ${COM_TYPELIB_STAMP})
if(_com_git_result EQUAL 0 AND EXISTS ${_com_git_dir}/logs/HEAD)
  list(APPEND COM_STAMP_DEPENDS ${_com_git_dir}/logs/HEAD)
endif()

# widl of this bitness: the library's system kind, and where it finds
# stdole2.tlb and the platform's IDL files.
function(_com_widl_command out idl outdir stem)
  set(flags ${CTREVT_WIDL_SYSTEM} -L ${CTREVT_WIDL_LIBRARY_DIR} -I ${CTREVT_WINE_IDL_DIR} ${ARGN})
  set(${out}
      COMMAND ${CTREVT_WIDL} ${flags} -t -o ${outdir}/${stem}.tlb ${idl}
      COMMAND ${COM_TYPELIB_STAMP} ${outdir}/${stem}.tlb
      COMMAND ${CTREVT_WIDL} ${flags} -h -o ${outdir}/${stem}.h ${idl}
      COMMAND ${CTREVT_WIDL} ${flags} -u -o ${outdir}/${stem}_i.c ${idl}
      PARENT_SCOPE)
endfunction()

function(add_com_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M ""
    "DESCRIPTION;IDL;CONTRACT_TARGET;CORE_TARGET;RESOURCES"
    "SOURCES;IMPORTS;ASSEMBLY_MANIFEST")
  get_filename_component(idl ${M_IDL} ABSOLUTE)
  get_filename_component(idl_dir ${idl} DIRECTORY)
  get_filename_component(stem ${idl} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/contract)
  file(MAKE_DIRECTORY ${out})

  # Imported contracts: their IDL for import, their type library for
  # importlib.
  set(import_flags "")
  set(import_depends "")
  foreach(import IN LISTS M_IMPORTS)
    get_target_property(import_idl_dir ${import} COM_IDL_DIR)
    get_target_property(import_out ${import} COM_OUT_DIR)
    get_target_property(import_tlb ${import} COM_TYPELIB)
    list(APPEND import_flags -I ${import_idl_dir} -L ${import_out})
    list(APPEND import_depends ${import_tlb})
  endforeach()
  _com_widl_command(widl_commands ${stem}.idl ${out} ${stem} ${import_flags})
  add_custom_command(
    OUTPUT ${out}/${stem}.tlb ${out}/${stem}.h ${out}/${stem}_i.c
    ${widl_commands}
    # Run beside the IDL, so the shipped header names no build machine's path.
    WORKING_DIRECTORY ${idl_dir}
    DEPENDS ${idl} ${import_depends} ${COM_STAMP_DEPENDS}
    COMMENT "widl: ${stem} type library, header and identifiers")
  add_custom_target(${M_CONTRACT_TARGET}_idl DEPENDS ${out}/${stem}.tlb)

  add_library(${M_CONTRACT_TARGET} STATIC ${out}/${stem}_i.c)
  target_include_directories(${M_CONTRACT_TARGET} PUBLIC ${out} ${idl_dir})
  target_link_libraries(${M_CONTRACT_TARGET} PUBLIC ole32 oleaut32 uuid ${M_IMPORTS})
  set_target_properties(${M_CONTRACT_TARGET} PROPERTIES
    COM_IDL_DIR ${idl_dir} COM_OUT_DIR ${out} COM_TYPELIB ${out}/${stem}.tlb)
  add_dependencies(${M_CONTRACT_TARGET} ${M_CONTRACT_TARGET}_idl)

  add_library(${M_CORE_TARGET} STATIC ${M_SOURCES})
  target_include_directories(${M_CORE_TARGET} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${M_CORE_TARGET} PUBLIC com_kit ${M_CONTRACT_TARGET})

  # The module's resource file: the kit's, naming the module's own.
  string(REPLACE "." "," COM_MODULE_VERSION_COMMAS "${PROJECT_VERSION}")
  set(COM_MODULE_NAME ${name})
  set(COM_MODULE_DESCRIPTION "${M_DESCRIPTION}")
  set(COM_MODULE_TYPELIB ${out}/${stem}.tlb)
  set(COM_MODULE_MANIFEST ${COM_KIT_DIR}/module/Module.manifest)
  get_filename_component(COM_MODULE_RESOURCES ${M_RESOURCES} ABSOLUTE)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
  configure_file(${COM_KIT_DIR}/module/Module.rc.in ${rc} @ONLY)
  file(GLOB_RECURSE registry_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.rgs)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
    "${out}/${stem}.tlb;${COM_MODULE_MANIFEST};${COM_MODULE_RESOURCES};${registry_scripts}")

  add_library(${name} SHARED ${COM_KIT_DIR}/module/Exports.cpp
                             ${COM_KIT_DIR}/module/Module.def ${rc})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${M_CORE_TARGET})
  target_link_options(${name} PRIVATE -Wl,--enable-stdcall-fixup)
  add_dependencies(${name} ${M_CONTRACT_TARGET}_idl)

  if(M_ASSEMBLY_MANIFEST)
    list(GET M_ASSEMBLY_MANIFEST 0 template)
    list(GET M_ASSEMBLY_MANIFEST 1 file_name)
    # Beside the module, for the registration-free tests and the package.
    configure_file(${template} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${file_name} @ONLY)
    set_target_properties(${name} PROPERTIES COM_ASSEMBLY_MANIFEST
      ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${file_name})
  endif()
endfunction()
