# Whether pop3-proxy can be built here: included by host/ and by tests/host/ (which the
# top level adds first), so that both decide alike. Sets KYPH_HOST_CAN_BUILD and, when
# it cannot, KYPH_HOST_MISSING.
set(KYPH_HOST_HEADERS /usr/include CACHE PATH "Where the Asio, CLI11 and toml++ headers are")
set(KYPH_HOST_MISSING "")
foreach(header asio.hpp CLI/CLI.hpp toml++/toml.h)
  if(NOT EXISTS ${KYPH_HOST_HEADERS}/${header})
    list(APPEND KYPH_HOST_MISSING ${header})
  endif()
endforeach()
if(WIN32 AND NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/../platform/win32/library.cpp)
  list(APPEND KYPH_HOST_MISSING platform/win32/library.cpp)
endif()
if(KYPH_HOST AND NOT KYPH_HOST_MISSING)
  set(KYPH_HOST_CAN_BUILD ON)
else()
  set(KYPH_HOST_CAN_BUILD OFF)
endif()
