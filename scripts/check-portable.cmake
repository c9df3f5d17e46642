# Checks that the program, the library and the tests compile as they would on
# macOS: every file of lib/, src/ and tests/, as the compile commands of a build made with
# TARNWELL_POSIX_FALLBACKS give it, compiled again with __linux__ undefined,
# the headers macOS lacks shadowed by ones that fail
# (macos/missing-headers) and the names it lacks poisoned
# (macos/missing-names.txt); and that no file of lib/ or src/ but the
# platform seam (lib/base/base/os.cpp) asks which system it is built on.
# Tests may ask, to leave out what needs Linux.
#   cmake -DBUILD_DIR=build/posix-fallbacks -P scripts/check-portable.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
get_filename_component(build "${BUILD_DIR}" ABSOLUTE BASE_DIR "${root}")
set(macos "${root}/scripts/macos")
set(seam "${root}/lib/base/base/os.cpp")

file(GLOB_RECURSE sources "${root}/lib/*.cpp" "${root}/lib/*.h" "${root}/src/*.cpp"
  "${root}/src/*.h" "${root}/tests/*.cpp" "${root}/tests/*.h")

# Only the seam names systems or their feature checks.
set(failures "")
set(system_headers "")
foreach(file IN LISTS sources)
  file(STRINGS "${file}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^#[ \t]*include[ \t]*<([^>]+)>")
      list(APPEND system_headers "${CMAKE_MATCH_1}")
      if(CMAKE_MATCH_1 MATCHES "^(features\\.h|linux/|asm/|bits/|gnu/|sys/cdefs\\.h)")
        string(APPEND failures "${file}: includes <${CMAKE_MATCH_1}>, which is glibc's or Linux's own\n")
      endif()
    endif()
    if(NOT file STREQUAL seam AND file MATCHES "^${root}/(lib|src)/" AND
       line MATCHES "(__linux__|__linux[^_]|__APPLE__|__MACH__|__GLIBC__|_GNU_SOURCE|TARNWELL_HAVE_)")
      string(APPEND failures "${file}: names ${CMAKE_MATCH_1}: only lib/base/base/os.cpp may\n")
    endif()
  endforeach()
endforeach()

# Every system header the sources use comes first, then the poison: names in
# the system's own headers are left alone, those in the sources fail.
list(REMOVE_DUPLICATES system_headers)
list(SORT system_headers)
file(GLOB_RECURSE missing RELATIVE "${macos}/missing-headers" "${macos}/missing-headers/*")
list(REMOVE_ITEM system_headers ${missing})
file(STRINGS "${macos}/missing-names.txt" names REGEX "^[A-Za-z_]")
set(first "// Made by scripts/check-portable.cmake.\n")
foreach(header IN LISTS system_headers)
  string(APPEND first "#include <${header}>\n")
endforeach()
foreach(name IN LISTS names)
  # A macro is forgotten first: poisoning one would only warn.
  string(APPEND first "#undef ${name}\n#pragma GCC poison ${name}\n")
endforeach()
file(WRITE "${build}/portable-check/first.h" "${first}")

file(READ "${build}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
# The files to compile, each as its compile command gives it.
set(entries "")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  if(file MATCHES "^${root}/(lib|src|tests)/")
    list(APPEND entries ${i})
  endif()
endforeach()
list(LENGTH entries checked)

# As many at once as the machine has cores: the commands of one
# execute_process run side by side.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
while(entries)
  set(group "")
  set(run "")
  foreach(slot RANGE 1 ${cores})
    if(NOT entries)
      break()
    endif()
    list(POP_FRONT entries i)
    string(JSON file GET "${commands}" ${i} file)
    string(JSON directory GET "${commands}" ${i} directory)
    string(JSON command GET "${commands}" ${i} command)
    separate_arguments(arguments UNIX_COMMAND "${command}")
    list(POP_FRONT arguments compiler)
    # Each compiles in the directory of its build, which all entries share.
    list(APPEND run COMMAND "${compiler}" -fsyntax-only -U__linux__ -U__linux -Ulinux
         -U__gnu_linux__ -I "${macos}/missing-headers" -include "${build}/portable-check/first.h"
         ${arguments})
    list(APPEND group "${file}")
  endforeach()
  execute_process(${run}
    WORKING_DIRECTORY "${directory}"
    RESULTS_VARIABLE statuses
    OUTPUT_QUIET
    ERROR_VARIABLE output)
  foreach(file status IN ZIP_LISTS group statuses)
    if(NOT status EQUAL 0)
      string(APPEND failures "${file}: does not compile as on macOS\n")
    endif()
  endforeach()
  if(NOT output STREQUAL "")
    string(APPEND failures "${output}\n")
  endif()
endwhile()

if(checked EQUAL 0)
  string(APPEND failures "no file of lib/, src/ or tests/ in ${build}/compile_commands.json\n")
endif()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "portable: macOS would not build these:\n${failures}")
endif()
list(LENGTH missing headers)
list(LENGTH names poisons)
message("portable: ${checked} files of lib/, src/ and tests/ compile as on macOS "
  "(${headers} headers shadowed, ${poisons} names poisoned, __linux__ undefined)")
