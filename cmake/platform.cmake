# What differs between systems lives in files named for the system, and the
# build chooses them: for each concept a target needs, <concept>_<system>.cc,
# system being CMAKE_SYSTEM_NAME in lower case ("linux"). A concept with a
# fallback for systems that have no file of their own has <concept>_other.cc
# besides; the fallback is compiled on every system (into an object library
# that nothing links), so that it keeps up with the header it implements. A
# system with neither file for a concept has no port yet: configuring stops
# and names the missing file. The header of each concept says what its file
# must provide; README.md lists them all.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" TARNSTOCK_SYSTEM)

# Adds to target the system's file (or the fallback) of each concept named
# after it, from the calling directory. Once per target.
function(tarnstock_platform_sources target)
  set(fallbacks "")
  foreach(concept IN LISTS ARGN)
    set(own "${concept}_${TARNSTOCK_SYSTEM}.cc")
    set(other "${concept}_other.cc")
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${own}")
      target_sources(${target} PRIVATE ${own})
      if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${other}")
        list(APPEND fallbacks ${other})
      endif()
    elseif(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${other}")
      target_sources(${target} PRIVATE ${other})
    else()
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${own} is missing: Tarnstock has no port "
                          "to ${CMAKE_SYSTEM_NAME} yet (README.md, \"Systems and ports\")")
    endif()
  endforeach()
  if(fallbacks)
    add_library(${target}_fallbacks OBJECT ${fallbacks})
    target_link_libraries(${target}_fallbacks PRIVATE ${target})
  endif()
endfunction()
