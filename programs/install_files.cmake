# Runs at install time. The files that name installed paths are written for the prefix of this install
# (cmake --install DIR --prefix P): with /usr/local or /usr the system's /etc, /var and /run; with any other
# prefix P/etc, P/var and P/run, so that a tree installed into a folder of its own is whole. DESTDIR is
# honoured. Configuration that is already there is kept; the unit and the example site are replaced.

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr/local" OR prefix STREQUAL "/usr")
  set(root "")
else()
  set(root "${prefix}")
endif()
set(system_install FALSE)
if(root STREQUAL "" AND "$ENV{DESTDIR}" STREQUAL "")
  set(system_install TRUE)
endif()

set(config_dir "${root}/etc/vyx")
set(share_dir "${prefix}/share/vyx")
set(state_dir "${root}/var/lib/vyx")
set(example "${VYX_SOURCE_DIR}/example")

# The paths the source files are written with (those of an install into /usr/local), and this install's.
set(path_map
  "/usr/local/sbin" "${prefix}/sbin"
  "/usr/local/lib/cgi-bin" "${prefix}/lib/cgi-bin"
  "/usr/local/share/vyx" "${share_dir}"
  "/etc/vyx" "${config_dir}"
  "/run/vyx" "${root}/run/vyx"
  "/var/log/vyx" "${root}/var/log/vyx"
  "/var/lib/vyx" "${state_dir}")

function(map_paths text_var)
  set(text "${${text_var}}")
  set(map ${path_map})
  while(map)
    list(POP_FRONT map from to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endwhile()
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

# Writes `text` (its paths mapped) as `name` in `dir` with the given permissions; a configuration file that
# exists already is kept when `keep` is set.
string(MD5 stage_key "$ENV{DESTDIR}${prefix}")
set(stage "${VYX_STAGE_DIR}/${stage_key}")
function(install_text dir name text keep)
  if(keep AND EXISTS "$ENV{DESTDIR}${dir}/${name}")
    message(STATUS "Keeping: $ENV{DESTDIR}${dir}/${name}")
    return()
  endif()
  map_paths(text)
  file(WRITE "${stage}/${name}" "${text}")
  file(INSTALL "${stage}/${name}" DESTINATION "${dir}" FILE_PERMISSIONS ${ARGN})
endfunction()

set(private OWNER_READ OWNER_WRITE)
set(public OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The example's doruze.ini names folders relative to example/ (scripts/run.sh starts the server there);
# installed, they become the example site's folder, the state folder and the log folder.
file(READ "${example}/doruze.ini" doruze)
string(REGEX REPLACE "\n(TmpPhysicalPath[0-9]+)=([A-Za-z0-9_.][^\n]*)" "\n\\1=/usr/local/share/vyx/\\2" doruze
       "${doruze}")
string(REGEX REPLACE "\n(FileIOPhysicalPath[0-9]+)=([A-Za-z0-9_.][^\n]*)" "\n\\1=/var/lib/vyx/\\2" doruze
       "${doruze}")
string(REGEX REPLACE "\nLogFilePath=[^\n]*" "\nLogFilePath=/var/log/vyx" doruze "${doruze}")
set(doruze_new FALSE)
if(NOT EXISTS "$ENV{DESTDIR}${config_dir}/doruze.ini")
  set(doruze_new TRUE)
endif()
install_text("${config_dir}" doruze.ini "${doruze}" TRUE ${private})

file(READ "${example}/vyx_msg.ini" messages)
install_text("${config_dir}" vyx_msg.ini "${messages}" TRUE ${public})

file(READ "${example}/odbc.ini" odbc)
string(REGEX REPLACE "\nDatabase=([^/\n][^\n]*/)?([^/\n]+)" "\nDatabase=/var/lib/vyx/\\2" odbc "${odbc}")
install_text("${config_dir}" odbc.ini "${odbc}" TRUE ${public})

file(READ "${example}/odbcinst.ini" odbcinst)
install_text("${config_dir}" odbcinst.ini "${odbcinst}" TRUE ${public})

file(READ "${example}/VyxCgiRelay.conf" relay)
install_text("${prefix}/lib/cgi-bin" VyxCgiRelay.conf "${relay}" TRUE ${public})

file(READ "${example}/lighttpd.conf" lighttpd)
install_text("${root}/etc/lighttpd/conf-available" 50-vyx.conf "${lighttpd}" TRUE ${public})

file(READ "${VYX_SOURCE_DIR}/programs/vyxservice.service" unit)
install_text("${root}/etc/systemd/system" vyxservice.service "${unit}" FALSE ${public})

file(REMOVE_RECURSE "${stage}")

file(INSTALL "${example}/site" DESTINATION "${share_dir}" FILE_PERMISSIONS ${public})
file(INSTALL "${example}/data/example.sql" DESTINATION "${share_dir}" FILE_PERMISSIONS ${public})

# The example database, made once from its script.
set(database "$ENV{DESTDIR}${state_dir}/vyx_example.db")
if(NOT EXISTS "${database}")
  find_program(sqlite3 sqlite3)
  if(sqlite3)
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${state_dir}")
    execute_process(COMMAND "${sqlite3}" "${database}" INPUT_FILE "${example}/data/example.sql"
                    RESULT_VARIABLE failed)
    if(failed)
      message(WARNING "The example database ${database} could not be made.")
    else()
      message(STATUS "Made: ${database}")
    endif()
  else()
    message(WARNING "sqlite3 is not installed: the example database ${database} is not made.")
  endif()
endif()

# The service's own user, which alone may read doruze.ini (it holds passwords).
if(system_install)
  execute_process(COMMAND getent passwd vyx OUTPUT_QUIET RESULT_VARIABLE missing)
  if(missing)
    execute_process(COMMAND useradd --system --user-group --home-dir /nonexistent --no-create-home
                            --shell /usr/sbin/nologin --comment "Vyx template server" vyx
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "The user vyx could not be made (useradd failed).")
    endif()
    message(STATUS "Made the system user vyx")
  endif()
  if(doruze_new)
    execute_process(COMMAND chown vyx:vyx "${config_dir}/doruze.ini" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${config_dir}/doruze.ini could not be given to the user vyx.")
    endif()
  endif()
endif()
