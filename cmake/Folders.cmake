# One static library per source folder, made from every .cpp in it (except the files a folder
# names as program entry points). Folder libraries may call each other freely, so programs,
# tests and tools link the whole set of a deliverable as one group (the linker rescans it).
#
#   trv_folder_library(<target> GROUP <agent|launcher> [EXCLUDE <file>...])
function(trv_folder_library target)
  cmake_parse_arguments(ARG "" "GROUP" "EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_link_libraries(${target} PUBLIC trv_deps)
  if(TARGET trevassel_entity AND NOT target STREQUAL "trevassel_entity")
    add_dependencies(${target} trevassel_entity)
  endif()
  set_property(GLOBAL APPEND PROPERTY TRV_GROUP_${ARG_GROUP} ${target})
endfunction()

# Links <target> against every folder library of a group, as one rescanned link group.
function(trv_link_group target group)
  get_property(libs GLOBAL PROPERTY TRV_GROUP_${group})
  if(libs)
    list(JOIN libs "," joined)
    target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${joined}>")
  endif()
  target_link_libraries(${target} PRIVATE trv_deps)
endfunction()
