# Writes the README as installed: its links to the docs folder of the source tree point at
# the installed documents, the one to LICENSE at the copyright file that holds it.
#   cmake -DIN=README.md -DOUT=... -DDOCDIR=/usr/share/doc/zandrel -P installed_readme.cmake
file(READ "${IN}" text)
string(REPLACE "](docs/" "](${DOCDIR}/" text "${text}")
string(REPLACE "](LICENSE)" "](${DOCDIR}/copyright)" text "${text}")
file(WRITE "${OUT}" "${text}")
