#!/bin/sh
# packaging.sh EPOCH COMMAND...: runs a packaging step as every builder
# would: with the commit's time for its stamps, and Debian's umask, since
# some archive formats (the ar of a .deb) record the modes of the files
# the step makes.
SOURCE_DATE_EPOCH=$1
export SOURCE_DATE_EPOCH
shift
umask 022
exec "$@"
