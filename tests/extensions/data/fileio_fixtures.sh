# The files that fileio_calls.txt reads back, made byte for byte with printf inside files/
# of the working directory: CRLF line ends, NUL and high bytes, a tab, an empty file.
set -eu
umask 022
cd files
printf 'one\r\ntwo\r\n\r\nlast' > crlf.txt
printf 'ab\000cd\nef\000\n' > nul.bin
printf 'caf\303\251 \377\200\n~tilde\n' > high.bin
printf 'a\tb\n' > tab.txt
: > empty.txt
mkdir sub
printf 'x\n' > sub/inner.txt
