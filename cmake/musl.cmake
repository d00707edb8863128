# The shipped launcher is linked statically against musl, not glibc. Static
# glibc 2.36 needs a 3.2 kernel and calls statx, getrandom and
# clock_gettime64 on every run, while the launcher's hosts run 2.6 kernels;
# it also brings some 800 KB of locale, iconv and dlopen machinery along.
# musl needs only calls of Linux 2.6 (the newer ones it tries are retried
# with the old call on ENOSYS) and keeps the file small.
#
# x86_64 uses Debian's musl-dev. For i386, musl-dev:i386 cannot be
# installed next to g++-multilib, so scripts/install-deps.sh unpacks it
# into build/deps/musl-i386; its specs file is rewritten here to point
# there. The libstdc++ headers are used for their header-only parts; the
# C++ runtime library is not linked (-nodefaultlibs), so the launcher's
# code throws nothing, has no RTTI and no guarded statics.

set(BAVU_DEPS_DIR "${PROJECT_SOURCE_DIR}/build/deps" CACHE PATH
    "Where scripts/install-deps.sh unpacks the i386 packages")

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(musl_triplet i386-linux-musl)
  set(musl_root "${BAVU_DEPS_DIR}/musl-i386")
else()
  set(musl_triplet x86_64-linux-musl)
  set(musl_root "")
endif()
set(musl_specs_in "${musl_root}/usr/lib/${musl_triplet}/musl-gcc.specs")
if(NOT EXISTS "${musl_specs_in}")
  if(musl_root)
    message(FATAL_ERROR "musl for i386 is missing (${musl_specs_in}); run: bash scripts/install-deps.sh")
  else()
    message(FATAL_ERROR "musl is missing (${musl_specs_in}); run: bash scripts/install-deps.sh")
  endif()
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${musl_specs_in}")

file(READ "${musl_specs_in}" musl_specs)
if(musl_root)
  string(REPLACE "/usr/include/${musl_triplet}" "${musl_root}/usr/include/${musl_triplet}" musl_specs "${musl_specs}")
  string(REPLACE "/usr/lib/${musl_triplet}" "${musl_root}/usr/lib/${musl_triplet}" musl_specs "${musl_specs}")
  # The specs' link line replaces gcc's own, which is where -m32 would
  # have chosen the i386 emulation.
  string(REPLACE "*link:\n" "*link:\n-m elf_i386 " musl_specs "${musl_specs}")
  if(NOT musl_specs MATCHES "\\*link:\n-m elf_i386 ")
    message(FATAL_ERROR "unexpected musl specs file ${musl_specs_in}: no *link: section")
  endif()
endif()
set(BAVU_MUSL_SPECS "${CMAKE_BINARY_DIR}/musl/musl-gcc.specs")
set(musl_libdir "${musl_root}/usr/lib/${musl_triplet}")
set(musl_libc "${musl_libdir}/libc.a")
file(CONFIGURE OUTPUT "${BAVU_MUSL_SPECS}" CONTENT "${musl_specs}" @ONLY)

# The libstdc++ header directories of this target, in the compiler's order;
# the specs' -nostdinc drops them along with glibc's.
set(musl_cxx_includes "")
foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  if(dir MATCHES "/c\\+\\+/")
    list(APPEND musl_cxx_includes "-isystem${dir}")
  endif()
endforeach()
if(NOT musl_cxx_includes)
  message(FATAL_ERROR "no libstdc++ header directory among ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}")
endif()

# The i386 launcher's 64-bit division helpers (__udivdi3, __divmoddi4 and
# the like, which musl's time conversions and printf call) come from
# compiler-rt's builtins (Debian's libclang-rt-14-dev), whose division
# objects are plain i386 code: no cmov and no endbr32, unlike libgcc's.
# Only those six are taken out of the archive, into one of their own: the
# rest of it holds code for the i686 (cmov and fcomi in its float helpers),
# so any other helper the launcher came to need is a link error rather
# than an instruction the host lacks.
if(musl_root)
  set(compiler_rt_dir "/usr/lib/llvm-14/lib/clang")
  file(GLOB found "${compiler_rt_dir}/*/lib/linux/libclang_rt.builtins-i386.a")
  if(NOT found)
    message(FATAL_ERROR "compiler-rt's i386 builtins are missing (${compiler_rt_dir}/*/lib/linux/libclang_rt.builtins-i386.a); run: bash scripts/install-deps.sh")
  endif()
  list(SORT found)
  list(GET found -1 compiler_rt_builtins)
  set(div64_members udivdi3.S.o umoddi3.S.o divdi3.S.o moddi3.S.o udivmoddi4.c.o divmoddi4.c.o)
  set(div64_dir "${CMAKE_BINARY_DIR}/musl/div64")
  # The tests of the helpers link the same archive.
  set(BAVU_DIV64_ARCHIVE "${div64_dir}/libdiv64.a" CACHE INTERNAL "compiler-rt's division helpers for i386")
  file(REMOVE_RECURSE "${div64_dir}")
  file(MAKE_DIRECTORY "${div64_dir}")
  execute_process(COMMAND ${CMAKE_AR} x "${compiler_rt_builtins}" ${div64_members}
                  WORKING_DIRECTORY "${div64_dir}" RESULT_VARIABLE status ERROR_VARIABLE err)
  if(status EQUAL 0)
    execute_process(COMMAND ${CMAKE_AR} rcsD "${BAVU_DIV64_ARCHIVE}" ${div64_members}
                    WORKING_DIRECTORY "${div64_dir}" RESULT_VARIABLE status ERROR_VARIABLE err)
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the division helpers cannot be taken out of ${compiler_rt_builtins}: ${err}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${compiler_rt_builtins}")
endif()

# bavu_musl_executable(NAME SOURCE... LIBRARIES lib...)
# NAME is built from SOURCE and from every source of the libraries (and of
# what they link or take objects from), compiled anew against musl with the
# libraries' include directories, definitions and options.
function(bavu_musl_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES")
  set(sources ${arg_UNPARSED_ARGUMENTS})
  set(includes "")
  set(definitions "")
  set(options "")
  set(seen "")
  set(archives "")
  set(queue ${arg_LIBRARIES})
  while(queue)
    list(POP_FRONT queue lib)
    if(lib IN_LIST seen OR NOT TARGET ${lib})
      continue()
    endif()
    list(APPEND seen ${lib})
    # A prebuilt static library (libmd): linked as it is, with its headers.
    get_target_property(imported ${lib} IMPORTED)
    if(imported)
      get_target_property(archive ${lib} IMPORTED_LOCATION)
      get_target_property(value ${lib} INTERFACE_INCLUDE_DIRECTORIES)
      list(APPEND archives "${archive}")
      if(value)
        list(APPEND includes ${value})
      endif()
      continue()
    endif()
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(lib_sources ${lib} SOURCES)
    foreach(src IN LISTS lib_sources)
      if(src MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
        list(APPEND queue ${CMAKE_MATCH_1})
      elseif(IS_ABSOLUTE "${src}")
        list(APPEND sources "${src}")
      else()
        list(APPEND sources "${dir}/${src}")
      endif()
    endforeach()
    foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      get_target_property(value ${lib} ${prop})
      if(value)
        if(prop STREQUAL "INCLUDE_DIRECTORIES")
          list(APPEND includes ${value})
        elseif(prop STREQUAL "COMPILE_DEFINITIONS")
          list(APPEND definitions ${value})
        else()
          list(APPEND options ${value})
        endif()
      endif()
    endforeach()
    get_target_property(linked ${lib} LINK_LIBRARIES)
    if(linked)
      list(APPEND queue ${linked})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES sources)
  list(REMOVE_DUPLICATES includes)

  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${includes})
  target_compile_definitions(${name} PRIVATE ${definitions})
  target_compile_options(${name} PRIVATE ${options}
    "-specs=${BAVU_MUSL_SPECS}" ${musl_cxx_includes}
    # libstdc++'s configuration for glibc asks for glibc's version.
    "-D__GLIBC_PREREQ(maj,min)=0"
    -fno-exceptions -fno-rtti -fno-threadsafe-statics)
  target_link_options(${name} PRIVATE "-specs=${BAVU_MUSL_SPECS}" -static -nodefaultlibs)
  # The i386 launcher runs on every processor from the i586 on, where the
  # Debian toolchain's defaults (code for the i686, start files and libgcc
  # with endbr32) would stop it; the options below say how.
  if(musl_root)
    # i386: code for the i586 (no cmov, fcmov, fcomi or long NOPs; SSE2
    # only in the finder that cpuid chooses, through its own target
    # attribute) and no endbr32, which the i586 takes for an invalid
    # opcode.
    target_compile_options(${name} PRIVATE -march=i586 -mtune=generic -fcf-protection=none)
    # Start files: musl's own, without gcc's crtbeginS.o and crtendS.o.
    # Those carry endbr32 and do nothing this program needs: frame_dummy
    # registers .eh_frame with an unwinder that is not linked (no
    # exceptions), the transactional-memory clone table is empty, and
    # __dso_handle is referenced by nothing (a reference would fail the
    # link). Constructors, had the program any, run from .init_array,
    # which musl's start code walks itself; crti.o and crtn.o frame _init
    # and _fini, which it calls.
    target_link_options(${name} PRIVATE -nostartfiles "${musl_libdir}/Scrt1.o" "${musl_libdir}/crti.o")
    # No libgcc either: its helpers are built for the i686 with endbr32.
    # The only ones needed, 64-bit division, come from compiler-rt's
    # objects above, after musl's libc, which calls them.
    target_link_libraries(${name} PRIVATE ${archives} -Wl,--start-group -lc "${BAVU_DIV64_ARCHIVE}" -Wl,--end-group
                          "${musl_libdir}/crtn.o")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${musl_libdir}/Scrt1.o" "${musl_libdir}/crti.o"
                 "${musl_libdir}/crtn.o" "${BAVU_DIV64_ARCHIVE}")
  else()
    # After the objects: musl's libc and libgcc, which may need each other.
    target_link_libraries(${name} PRIVATE ${archives} -Wl,--start-group -lc -lgcc -Wl,--end-group)
  endif()
  # A newer musl (install-deps fetches Debian's current one) relinks.
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${BAVU_MUSL_SPECS}" "${musl_libc}" ${archives})
endfunction()
