# Shared build settings: warnings, sanitizers, external packages and the
# helpers that link a program against one variant of the runtime.

set(ORVEX_WARNINGS -Wall -Wextra -Wformat=2 -Werror=format-security -Wno-unused-parameter)
if(ORVEX_WERROR)
  list(APPEND ORVEX_WARNINGS -Werror)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${ORVEX_WARNINGS}>")

if(ORVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ORVEX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(log4cxx CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(XercesC REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_library(LDAP_LIBRARY ldap REQUIRED)
find_library(LBER_LIBRARY lber REQUIRED)

# External libraries every program links.
set(ORVEX_EXTERNAL_LIBS
  ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto Boost::headers log4cxx
  SQLite::SQLite3 XercesC::XercesC ${LDAP_LIBRARY} ${LBER_LIBRARY}
  Threads::Threads)

# orvex_library(name DIRS dir...): a static library of every .cpp in the
# given folders (relative to the current source folder).
function(orvex_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEFINES" ${ARGN})
  set(srcs)
  foreach(d IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${ORVEX_EXTERNAL_LIBS})
  if(ARG_DEFINES)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  endif()
endfunction()

# orvex_link_server(target) / orvex_link_tool(target): link a program or
# test against the project libraries in layer order, with the server or the
# tool variant of the common runtime. A library calls only those after it,
# so the linker needs no group; the tool links no server code.
function(orvex_link_server target)
  target_link_libraries(${target} PRIVATE
    orvex_server orvex_database orvex_generic orvex_general ${ORVEX_EXTERNAL_LIBS})
endfunction()
function(orvex_link_tool target)
  target_link_libraries(${target} PRIVATE
    orvex_admin orvex_database orvex_generic orvex_general_tool ${ORVEX_EXTERNAL_LIBS})
  target_compile_definitions(${target} PRIVATE ORVEX_TOOL_BUILD=1)
endfunction()
