# cmake -DORVACTL=<program> -DVERSION=<version> -DOUT=<orvactl.1.gz> -P orvactl-manpage.cmake
#
# The orvactl manual page, made from the program's own command list at packaging time so that
# the two never disagree.
execute_process(COMMAND ${ORVACTL} OUTPUT_VARIABLE usage ERROR_VARIABLE usage_err)
string(APPEND usage "${usage_err}")
if(NOT usage MATCHES "usage: orvactl")
  message(FATAL_ERROR "orvactl printed no usage text: ${usage}")
endif()
# roff: backslashes doubled, a leading dot or quote escaped, hyphens as minus signs.
string(REPLACE "\\" "\\e" usage "${usage}")
string(REPLACE "-" "\\-" usage "${usage}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" usage "${usage}")
string(STRIP "${usage}" usage)
get_filename_component(dir ${OUT} DIRECTORY)
set(page ${dir}/orvactl.1)
file(WRITE ${page} ".TH ORVACTL 1 \"\" \"orva ${VERSION}\" \"Orva\"
.SH NAME
orvactl \\- command\\-line tool for Orva creators and operators
.SH SYNOPSIS
.B orvactl
.I COMMAND
.RI [ ARGS ...]
.SH DESCRIPTION
The commands, as
.B orvactl
lists them:
.PP
.nf
.ft CR
${usage}
.ft R
.fi
.PP
The operators' commands read the database settings (DB_CONN_STRING) from the environment or
from .env in the working directory.
.SH SEE ALSO
/usr/share/doc/orva\\-common/operations.md and creators.md (package orva\\-common).
")
execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed")
endif()
