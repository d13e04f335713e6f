# The files installed next to the executable: man page, shell completions, systemd units.
# Their sources under contrib/ carry the default brand words (like the usage text); this
# writes this build's copies into <build>/contrib with the same replacements, and embeds the
# completion scripts into the program for `tavo-cli completion SHELL`. Editing a source
# re-runs the configure step.
include(GNUInstallDirs)

set(TAVO_CONTRIB_DIR ${CMAKE_BINARY_DIR}/contrib)
set(_cli ${TAVO_BRAND_CLI_NAME})

# Writes the file only when its content changes, so that a new configure rebuilds nothing.
function(tavo_write_if_changed path content)
  file(WRITE ${path}.tmp "${content}")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.tmp)
endfunction()

# The brand replacement pass of the usage text (first match at each position wins and
# replaced text is not scanned again), done through placeholders. The systemd units name
# the installed executable, which is known only when they are installed (`cmake --install
# --prefix` may pick another prefix than the build's): @TAVO_BINDIR@ until then.
function(tavo_brand_file src dst)
  file(READ ${src} text)
  set(_words "ExecStart=/usr/bin/tavo-cli" "tavo-cli" "/etc/tavo" "~/.config/tavo" "%E/tavo" "TAVO_" "Tavo")
  set(_values "ExecStart=@TAVO_BINDIR@/${_cli}" "${_cli}" "/etc/${TAVO_BRAND_SLUG}"
              "~/.config/${TAVO_BRAND_SLUG}" "%E/${TAVO_BRAND_SLUG}" "${TAVO_BRAND_ENV_PREFIX}_" "${TAVO_BRAND_NAME}")
  foreach(_i RANGE 6)
    list(GET _words ${_i} _w)
    string(REPLACE "${_w}" "<<tavo-brand-${_i}>>" text "${text}")
  endforeach()
  foreach(_i RANGE 6)
    list(GET _values ${_i} _v)
    string(REPLACE "<<tavo-brand-${_i}>>" "${_v}" text "${text}")
  endforeach()
  tavo_write_if_changed(${dst} "${text}")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
endfunction()

set(_src ${CMAKE_SOURCE_DIR}/contrib)
tavo_brand_file(${_src}/man/tavo-cli.1 ${TAVO_CONTRIB_DIR}/${_cli}.1)
# The man page's title line carries the build's version; the path of the installed JSON
# reference is known at install time only (@TAVO_DOCDIR@ until then).
file(READ ${TAVO_CONTRIB_DIR}/${_cli}.1 _man)
string(TOUPPER "${_cli}" _title)
string(REPLACE "@TAVO_MAN_TITLE@" "${_title}" _man "${_man}")
string(REPLACE "@TAVO_VERSION@" "${TAVO_VERSION}" _man "${_man}")
tavo_write_if_changed(${TAVO_CONTRIB_DIR}/${_cli}.1 "${_man}")
tavo_brand_file(${_src}/completions/tavo-cli.bash ${TAVO_CONTRIB_DIR}/bash/${_cli})
tavo_brand_file(${_src}/completions/_tavo-cli ${TAVO_CONTRIB_DIR}/zsh/_${_cli})
tavo_brand_file(${_src}/completions/tavo-cli.fish ${TAVO_CONTRIB_DIR}/fish/${_cli}.fish)
tavo_brand_file(${_src}/systemd/tavo-cli.service ${TAVO_CONTRIB_DIR}/systemd/system/${_cli}.service)
tavo_brand_file(${_src}/systemd/user/tavo-cli.service ${TAVO_CONTRIB_DIR}/systemd/user/${_cli}.service)

# completionScript(): the three scripts as raw string literals.
set(_cpp "// Generated from contrib/completions by cmake/contrib.cmake.\n#include \"usage.h\"\n\nnamespace tavo {\n\n")
string(APPEND _cpp "std::string_view completionScript(std::string_view shell) {\n")
foreach(_pair "bash;bash/${_cli}" "zsh;zsh/_${_cli}" "fish;fish/${_cli}.fish")
  list(GET _pair 0 _shell)
  list(GET _pair 1 _file)
  file(READ ${TAVO_CONTRIB_DIR}/${_file} _script)
  if(_script MATCHES "\\)TAVO_SCRIPT\"")
    message(FATAL_ERROR "contrib: ${_file} contains the raw-string delimiter")
  endif()
  string(APPEND _cpp "  if (shell == \"${_shell}\") return R\"TAVO_SCRIPT(${_script})TAVO_SCRIPT\";\n")
endforeach()
string(APPEND _cpp "  return {};\n}\n\n}  // namespace tavo\n")
tavo_write_if_changed(${CMAKE_BINARY_DIR}/generated/completion_scripts.cpp "${_cpp}")

# `cmake --install` strips the executable unless asked not to (cmake --install without
# --strip sets nothing, so this default applies; -DTAVO_INSTALL_STRIP=OFF keeps symbols).
option(TAVO_INSTALL_STRIP "strip the executable on cmake --install" ON)
if(TAVO_INSTALL_STRIP)
  install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()")
endif()
# The JSON reference that the man page names by its installed path.
install(FILES ${CMAKE_SOURCE_DIR}/docs/json.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_cli})
install(FILES ${TAVO_CONTRIB_DIR}/bash/${_cli} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# zsh has no directory it searches for a user's own functions: site-functions of the prefix,
# which the README tells how to put on fpath.
install(FILES ${TAVO_CONTRIB_DIR}/zsh/_${_cli} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)

# Where the fish completion and the systemd units go depends on the prefix the install runs
# with, so it is decided then (cmake/install_layout.cmake): a prefix under $HOME is one
# user's, anything else the system's. TAVO_FISH_COMPLETIONS_DIR overrides the fish directory
# of a system prefix.
set(TAVO_FISH_COMPLETIONS_DIR "" CACHE PATH "fish completion directory of a system prefix (empty: the automatic choice)")
install(CODE "set(TAVO_CONTRIB_DIR [==[${TAVO_CONTRIB_DIR}]==])
set(TAVO_CLI_NAME [==[${_cli}]==])
set(TAVO_BINDIR_REL [==[${CMAKE_INSTALL_BINDIR}]==])
set(TAVO_DATADIR_REL [==[${CMAKE_INSTALL_DATADIR}]==])
set(TAVO_MANDIR_REL [==[${CMAKE_INSTALL_MANDIR}]==])
set(TAVO_FISH_COMPLETIONS_DIR [==[${TAVO_FISH_COMPLETIONS_DIR}]==])")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_layout.cmake)
