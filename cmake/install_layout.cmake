# Runs at install time (install(SCRIPT) of cmake/contrib.cmake), with the prefix of this
# install: the fish completion and the systemd units, placed for one user or for the system.
#
# A prefix under $HOME is one user's (`cmake --install build --prefix ~/.local`):
#   share/systemd/user       the user unit; systemd reads ~/.local/share/systemd/user
#   share/fish/vendor_completions.d   fish reads ~/.local/share/fish/vendor_completions.d
#                            whatever XDG_DATA_DIRS says
#   no system unit: a user cannot run a system service, and nothing of a user's belongs there.
# Any other prefix is the system's:
#   lib/systemd/system and lib/systemd/user    (/usr/lib/..., /usr/local/lib/...: both on
#                            systemd's search paths)
#   fish: /usr/share/fish/vendor_completions.d for the prefix /usr; for any other prefix
#   /etc/fish/completions, the one system directory fish reads also when XDG_DATA_DIRS is
#   unset (SSH and console logins), where it reads only its own /usr/share.
# The units' ExecStart names the executable as installed under this prefix.

set(_prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" _prefix "${_prefix}")
set(_home "$ENV{HOME}")
string(REGEX REPLACE "/+$" "" _home "${_home}")
set(_user_prefix FALSE)
if(NOT _home STREQUAL "" AND NOT _home STREQUAL "/" AND (_prefix STREQUAL _home OR _prefix MATCHES "^${_home}/"))
  set(_user_prefix TRUE)
endif()
if(IS_ABSOLUTE "${TAVO_BINDIR_REL}")
  set(_bindir "${TAVO_BINDIR_REL}")
else()
  set(_bindir "${_prefix}/${TAVO_BINDIR_REL}")
endif()
if(IS_ABSOLUTE "${TAVO_DATADIR_REL}")
  set(_datadir "${TAVO_DATADIR_REL}")
else()
  set(_datadir "${_prefix}/${TAVO_DATADIR_REL}")
endif()

if(IS_ABSOLUTE "${TAVO_MANDIR_REL}")
  set(_mandir "${TAVO_MANDIR_REL}")
else()
  set(_mandir "${_prefix}/${TAVO_MANDIR_REL}")
endif()

# Writes a file with the installed paths filled in (the executable's, the JSON reference's),
# under DESTDIR, and records it in the install manifest.
function(tavo_install_filled src dir name)
  file(READ "${src}" _text)
  string(REPLACE "@TAVO_BINDIR@" "${_bindir}" _text "${_text}")
  string(REPLACE "@TAVO_DOCDIR@" "${_datadir}/doc/${TAVO_CLI_NAME}" _text "${_text}")
  set(_dest "$ENV{DESTDIR}${dir}/${name}")
  message(STATUS "Installing: ${_dest}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
  file(WRITE "${_dest}" "${_text}")
  file(CHMOD "${_dest}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${_dest}" PARENT_SCOPE)
endfunction()
function(tavo_install_unit kind dir)
  tavo_install_filled("${TAVO_CONTRIB_DIR}/systemd/${kind}/${TAVO_CLI_NAME}.service" "${dir}" "${TAVO_CLI_NAME}.service")
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} PARENT_SCOPE)
endfunction()

# The man page names the JSON reference where this install puts it.
tavo_install_filled("${TAVO_CONTRIB_DIR}/${TAVO_CLI_NAME}.1" "${_mandir}/man1" "${TAVO_CLI_NAME}.1")

set(_fish "${TAVO_CONTRIB_DIR}/fish/${TAVO_CLI_NAME}.fish")
if(_user_prefix)
  message(STATUS "Install layout: one user's (the prefix is under $ENV{HOME})")
  tavo_install_unit(user "${_datadir}/systemd/user")
  file(INSTALL DESTINATION "${_datadir}/fish/vendor_completions.d" TYPE FILE FILES "${_fish}")
else()
  tavo_install_unit(system "${_prefix}/lib/systemd/system")
  tavo_install_unit(user "${_prefix}/lib/systemd/user")
  if(NOT TAVO_FISH_COMPLETIONS_DIR STREQUAL "")
    set(_fishdir "${TAVO_FISH_COMPLETIONS_DIR}")
  elseif(_prefix STREQUAL "/usr")
    set(_fishdir "/usr/share/fish/vendor_completions.d")
  else()
    set(_fishdir "/etc/fish/completions")
  endif()
  file(INSTALL DESTINATION "${_fishdir}" TYPE FILE FILES "${_fish}")
endif()
