# Run by CPack on the staged tree before the .deb is made: the programs stripped, their
# debug symbols made into the package vorna-dbgsym (a .ddeb beside the .deb, each file
# named by its program's build ID, as Debian's own dbgsym packages are), the manual pages
# compressed, the copyright file and the compressed changelog in the documentation.
set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${usr}/bin")
  message(FATAL_ERROR "no staged tree at ${usr}")
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(failed)
    message(FATAL_ERROR "${ARGN} failed: ${output}")
  endif()
endfunction()

# -n: no name or time stamp, so the same sources make the same package.
function(compress file)
  run(gzip -9nf "${file}")
endfunction()

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(package "${CPACK_PACKAGE_NAME}")
set(debug_package "${package}-dbgsym")
set(debug_root "${CPACK_TEMPORARY_DIRECTORY}-dbgsym")
file(REMOVE_RECURSE "${debug_root}")

set(build_ids)
file(GLOB programs "${usr}/bin/*")
foreach(program ${programs})
  execute_process(COMMAND readelf -n "${program}" OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
  if(failed OR NOT notes MATCHES "Build ID: ([0-9a-f]+)")
    message(FATAL_ERROR "${program} has no build ID: its debug symbols could not be found")
  endif()
  set(id "${CMAKE_MATCH_1}")
  string(SUBSTRING "${id}" 0 2 id_head)
  string(SUBSTRING "${id}" 2 -1 id_tail)
  set(debug_file "${debug_root}/usr/lib/debug/.build-id/${id_head}/${id_tail}.debug")
  file(MAKE_DIRECTORY "${debug_root}/usr/lib/debug/.build-id/${id_head}")
  run(objcopy --only-keep-debug --compress-debug-sections "${program}" "${debug_file}")
  file(CHMOD "${debug_file}" PERMISSIONS ${readable})
  run(strip --remove-section=.comment --remove-section=.note --strip-unneeded "${program}")
  run(objcopy --add-gnu-debuglink "${debug_file}" "${program}")
  list(APPEND build_ids "${id}")
endforeach()

file(GLOB pages "${usr}/share/man/man[1-9]/*.[1-9]")
foreach(page ${pages})
  compress("${page}")
endforeach()

set(doc "${usr}/share/doc/${package}")
file(MAKE_DIRECTORY "${doc}")
file(COPY "${CPACK_VORNA_PACKAGING_DIR}/copyright" DESTINATION "${doc}" FILE_PERMISSIONS ${readable})
# A package whose version has no Debian revision is native: its log is changelog.gz.
file(COPY "${CPACK_VORNA_PACKAGING_DIR}/changelog" DESTINATION "${doc}" FILE_PERMISSIONS ${readable})
compress("${doc}/changelog")

# vorna-dbgsym: its documentation is the package's, as in Debian's dbgsym packages.
file(MAKE_DIRECTORY "${debug_root}/usr/share/doc" "${debug_root}/DEBIAN")
file(CREATE_LINK "${package}" "${debug_root}/usr/share/doc/${debug_package}" SYMBOLIC)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE architecture
  OUTPUT_STRIP_TRAILING_WHITESPACE)
file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${debug_root}"
  "${debug_root}/usr/*")
set(md5sums "")
set(size 0)
foreach(file ${debug_files})
  if(NOT IS_SYMLINK "${debug_root}/${file}")
    file(MD5 "${debug_root}/${file}" sum)
    string(APPEND md5sums "${sum}  ${file}\n")
    file(SIZE "${debug_root}/${file}" bytes)
    math(EXPR size "${size} + (${bytes} + 1023) / 1024")
  endif()
endforeach()
string(REPLACE ";" " " build_ids "${build_ids}")
file(WRITE "${debug_root}/DEBIAN/md5sums" "${md5sums}")
file(WRITE "${debug_root}/DEBIAN/control"
  "Package: ${debug_package}\n"
  "Source: ${package}\n"
  "Version: ${CPACK_PACKAGE_VERSION}\n"
  "Auto-Built-Package: debug-symbols\n"
  "Architecture: ${architecture}\n"
  "Maintainer: ${CPACK_PACKAGE_CONTACT}\n"
  "Installed-Size: ${size}\n"
  "Depends: ${package} (= ${CPACK_PACKAGE_VERSION})\n"
  "Section: debug\n"
  "Priority: optional\n"
  "Description: debug symbols for ${package}\n"
  "Build-Ids: ${build_ids}\n")
set(ddeb "${CPACK_PACKAGE_DIRECTORY}/${debug_package}_${CPACK_PACKAGE_VERSION}_${architecture}.ddeb")
# gzip: the debug sections are compressed already, and xz would take five times as long.
run(dpkg-deb -Zgzip --root-owner-group --build "${debug_root}" "${ddeb}")
message(STATUS "- package: ${ddeb} generated.")
